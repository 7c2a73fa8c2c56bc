import QtQuick
import Pelio.Bubble

// The capsule: the waveform and language badge, or the processing line with its sweeping wash.
Item {
    id: capsule

    required property BubbleViewModel bubble
    required property color accent
    required property color lightAccent
    required property color wash
    required property var easeInOut

    width: 216
    height: 40

    SoftShadow {
        x: -blur
        y: -blur + 5
        width: capsule.width + 2 * blur
        height: capsule.height + 2 * blur
        blur: 12
        shapeRadius: capsule.height / 2
        colour: Qt.rgba(0, 0, 0, 0.045)
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: capsule.bubble.materialColour
    }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: capsule.wash
        opacity: capsule.bubble.capsuleWashOpacity
    }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: capsule.accent
        opacity: capsule.bubble.capsuleAccentOpacity
        Behavior on opacity { NumberAnimation { duration: 240; easing.type: Easing.BezierSpline; easing.bezierCurve: capsule.easeInOut } }
    }
    CapsuleProgressWash {
        anchors.fill: parent
        accent: capsule.accent
        accentLight: capsule.lightAccent
        time: capsule.bubble.time
        opacity: capsule.bubble.processing ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 240; easing.type: Easing.BezierSpline; easing.bezierCurve: capsule.easeInOut } }
    }
    GradientBorder {
        anchors.fill: parent
        radius: height / 2
        lineWidth: 0.5
        startColour: Qt.rgba(capsule.bubble.primary.r, capsule.bubble.primary.g, capsule.bubble.primary.b, 0.06)
        endColour: Qt.rgba(capsule.lightAccent.r, capsule.lightAccent.g, capsule.lightAccent.b,
                           capsule.bubble.capsuleBorderAccentOpacity)
    }

    // Content between 16 leading and 14 trailing.
    Item {
        id: content
        x: 16
        width: capsule.width - 16 - 14
        height: capsule.height

        Row {
            objectName: "processingRow"
            anchors.centerIn: parent
            spacing: 8
            opacity: capsule.bubble.processing ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 240; easing.type: Easing.BezierSpline; easing.bezierCurve: capsule.easeInOut } }

            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 4
                height: 4
                radius: 2
                color: Qt.rgba(capsule.accent.r, capsule.accent.g, capsule.accent.b, 0.7)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: capsule.bubble.processingText
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Qt.rgba(capsule.bubble.primary.r, capsule.bubble.primary.g, capsule.bubble.primary.b, 0.78)
            }
        }

        Row {
            objectName: "levelRow"
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            opacity: capsule.bubble.processing ? 0 : 1
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 240; easing.type: Easing.BezierSpline; easing.bezierCurve: capsule.easeInOut } }

            VoiceWaveform {
                objectName: "waveform"
                width: 114
                height: 22
                audioLevel: capsule.bubble.audioLevel
                accent: capsule.accent
                accentLight: capsule.lightAccent
                isLive: capsule.bubble.waveformLive
                isTerminal: capsule.bubble.waveformTerminal
                isError: capsule.bubble.waveformError
                time: capsule.bubble.time
            }
            LanguageBadge {
                bubble: capsule.bubble
                accent: capsule.accent
                lightAccent: capsule.lightAccent
                wash: capsule.wash
            }
        }
    }
}
