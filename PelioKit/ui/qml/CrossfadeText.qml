import QtQuick

// A one-line label that crossfades to its new text over 0.18 s, the new text rising into place.
Item {
    id: label

    property string text
    property color color
    property real pixelSize: 12
    property int weight: Font.Normal

    // The label on show alternates between the two texts below.
    property bool firstShown: true
    property string firstText
    property string secondText
    property bool ready: false

    Component.onCompleted: {
        firstText = text
        ready = true
    }
    onTextChanged: {
        if (!ready)
            return
        if (firstShown) {
            secondText = text
        } else {
            firstText = text
        }
        firstShown = !firstShown
    }

    component Face: Text {
        required property bool shown
        anchors.horizontalCenter: parent.horizontalCenter
        height: parent.height
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: label.pixelSize
        font.weight: label.weight
        color: label.color
        opacity: shown ? 1 : 0
        y: shown ? 0 : 3
        Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1.0, 1.0] } }
        Behavior on y { NumberAnimation { duration: 180; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1.0, 1.0] } }
    }

    Face { text: label.firstText; shown: label.firstShown }
    Face { text: label.secondText; shown: !label.firstShown }
}
