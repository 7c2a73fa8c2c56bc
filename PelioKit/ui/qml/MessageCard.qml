import QtQuick
import Pelio.Bubble

// The card with an error or an informational message and its suggestions. It springs in, scaled up from
// 0.98 at its bottom edge while fading in, and fades out when the message goes.
Item {
    id: card
    objectName: "messageCard"

    required property BubbleViewModel bubble
    required property color accent
    required property color wash
    required property var easeInOut

    readonly property color primary: bubble.primary

    // 0 without a message, 1 with one; the spring carries it between.
    property real presence: bubble.hasMessage ? 1 : 0
    Behavior on presence {
        SpringAnimation { spring: card.bubble.messageSpring; damping: card.bubble.messageSpringDamping; epsilon: 0.001 }
    }

    width: 286
    height: content.implicitHeight + 2 * 13
    visible: presence > 0
    opacity: presence
    transformOrigin: Item.Bottom
    scale: bubble.hasMessage ? 0.98 + 0.02 * presence : 1

    SoftShadow {
        x: -blur
        y: -blur + 5
        width: card.width + 2 * blur
        height: card.height + 2 * blur
        blur: 12
        shapeRadius: 18
        colour: Qt.rgba(0, 0, 0, 0.045)
    }
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: card.bubble.materialColour
    }
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: card.bubble.messageIsError ? card.bubble.errorRed : card.wash
        opacity: card.bubble.messageIsError ? 0.035 : card.bubble.cardInfoWashOpacity
        Behavior on opacity { NumberAnimation { duration: 240; easing.type: Easing.BezierSpline; easing.bezierCurve: card.easeInOut } }
    }
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: "transparent"
        border.width: 0.5
        border.color: Qt.rgba(card.primary.r, card.primary.g, card.primary.b, 0.08)
    }

    Column {
        id: content
        x: 16
        y: 13
        width: card.width - 2 * 16
        spacing: 6

        // The dot sits on the first line's baseline.
        Item {
            width: parent.width
            height: message.height

            Rectangle {
                y: message.y + message.baselineOffset - height
                width: 4
                height: 4
                radius: 2
                color: card.bubble.messageIsError
                       ? Qt.rgba(card.bubble.errorRed.r, card.bubble.errorRed.g, card.bubble.errorRed.b, 0.82)
                       : Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.82)
            }
            Text {
                id: message
                objectName: "messageText"
                x: 4 + 9
                width: parent.width - x
                text: card.bubble.messageText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Qt.rgba(card.primary.r, card.primary.g, card.primary.b, 0.84)
            }
        }

        Column {
            objectName: "suggestions"
            x: 13
            width: parent.width - x
            spacing: 4
            visible: !card.bubble.messageIsError && card.bubble.suggestions.length > 0

            Text {
                objectName: "trySaying"
                topPadding: 2
                width: parent.width
                text: card.bubble.trySayingText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Qt.rgba(card.primary.r, card.primary.g, card.primary.b, 0.55)
            }
            Repeater {
                model: card.bubble.suggestions

                Row {
                    id: suggestion
                    required property string modelData
                    spacing: 6
                    width: parent.width

                    Text {
                        text: "\u00b7"
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.65)
                    }
                    Text {
                        width: suggestion.width - 12
                        text: suggestion.modelData
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Qt.rgba(card.primary.r, card.primary.g, card.primary.b, 0.78)
                    }
                }
            }
        }
    }
}
