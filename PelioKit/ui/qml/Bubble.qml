import QtQuick
import Pelio.Bubble

// The status bubble: the capsule at the bottom centre and, while there is a message, the card above it.
Item {
    id: root

    required property BubbleViewModel bubble

    // Ease-in-out, as cubic Bézier control points.
    readonly property var easeInOut: [0.42, 0.0, 0.58, 1.0, 1.0, 1.0]

    // A switch between dictation and command recolours everything over 0.28 s.
    property color accent: bubble.accent
    property color lightAccent: bubble.lightAccent
    property color wash: bubble.wash
    Behavior on accent { ColorAnimation { duration: 280; easing.type: Easing.BezierSpline; easing.bezierCurve: root.easeInOut } }
    Behavior on lightAccent { ColorAnimation { duration: 280; easing.type: Easing.BezierSpline; easing.bezierCurve: root.easeInOut } }
    Behavior on wash { ColorAnimation { duration: 280; easing.type: Easing.BezierSpline; easing.bezierCurve: root.easeInOut } }

    width: 320
    height: 220

    MessageCard {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
        bubble: root.bubble
        accent: root.accent
        wash: root.wash
        easeInOut: root.easeInOut
    }

    StatusCapsule {
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        bubble: root.bubble
        accent: root.accent
        lightAccent: root.lightAccent
        wash: root.wash
        easeInOut: root.easeInOut
    }
}
