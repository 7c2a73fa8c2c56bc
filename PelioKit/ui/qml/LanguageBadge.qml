import QtQuick
import Pelio.Bubble

// The output language (or "Edit" for a command), with the Shift glyph while Shift can switch it.
Item {
    id: badge

    required property BubbleViewModel bubble
    required property color accent
    required property color lightAccent
    required property color wash

    width: 58
    height: 22

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(badge.wash.r, badge.wash.g, badge.wash.b, badge.bubble.badgeWashOpacity)
        border.width: 0.5
        border.color: Qt.rgba(badge.lightAccent.r, badge.lightAccent.g, badge.lightAccent.b, 0.18)
    }

    Row {
        anchors.centerIn: parent
        spacing: 2

        CrossfadeText {
            objectName: "badgeLabel"
            width: 36
            height: badge.height
            text: badge.bubble.badgeLabel
            pixelSize: 12
            weight: Font.Medium
            color: Qt.rgba(badge.accent.r, badge.accent.g, badge.accent.b, 0.86)
        }
        Text {
            objectName: "shiftGlyph"
            width: 10
            height: badge.height
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: "\u21e7"
            // 8.5 pixels: text sizes are whole pixels, so a 9-pixel glyph drawn a little smaller.
            font.pixelSize: 9
            scale: 8.5 / 9
            font.weight: Font.Medium
            color: badge.accent
            opacity: badge.bubble.shiftHintVisible ? 0.44 : 0
            Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1.0, 1.0] } }
        }
    }
}
