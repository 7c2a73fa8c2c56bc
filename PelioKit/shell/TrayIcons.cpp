/*
 * Draws the tray icons at run time. A mode maps to one of four looks, and each look maps to a
 * colour. draw paints a microphone in that colour on a 24-unit grid scaled to the pixmap, adding a
 * dot while recording. trayIconFor collects one pixmap per size into a QIcon, from which the tray
 * picks the nearest.
 */
#include "TrayIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace pelio {

namespace {

enum class Look { idle, recording, processing, error };

// Connecting and listening share the recording look, and idle and info share the idle one; any
// other value also gets idle.
Look lookFor(VoiceMode mode) {
    switch (mode) {
    case VoiceMode::connecting:
    case VoiceMode::listening:
        return Look::recording;
    case VoiceMode::processing:
        return Look::processing;
    case VoiceMode::error:
        return Look::error;
    case VoiceMode::idle:
    case VoiceMode::info:
        return Look::idle;
    }
    return Look::idle;
}

QColor colourFor(Look look) {
    switch (look) {
    case Look::recording:
        return QColor::fromRgbF(0.227f, 0.604f, 0.533f); // light teal
    case Look::processing:
        return QColor::fromRgbF(0.949f, 0.718f, 0.02f); // amber
    case Look::error:
        return QColor::fromRgbF(0.75f, 0.22f, 0.17f);
    case Look::idle:
        break;
    }
    // Idle, and anything that reaches here, is drawn in mid grey.
    return QColor(0x9a, 0x9a, 0x9a);
}

QPixmap draw(Look look, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Every coordinate below is on the 24-unit grid. At 48 pixels each unit is 2 pixels, so the
    // capsule's x range of 8.5 to 15.5 becomes 17 to 31.
    painter.scale(size / 24.0, size / 24.0);
    const QColor colour = colourFor(look);

    // Capsule of the microphone, its cradle and stand, on a 24-unit grid.
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(8.5, 2.5, 7, 12.5), 3.5, 3.5);
    QPen stroke(colour, 1.8, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(stroke);
    painter.setBrush(Qt::NoBrush);
    QPainterPath cradle;
    cradle.moveTo(5.5, 11);
    cradle.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
    painter.drawPath(cradle);
    painter.drawLine(QPointF(12, 17.8), QPointF(12, 21.5));
    painter.drawLine(QPointF(8.5, 21.5), QPointF(15.5, 21.5));

    if (look == Look::recording) {
        // The live dot: the microphone is on.
        painter.setPen(QPen(Qt::white, 1.2));
        painter.setBrush(QColor::fromRgbF(0.86f, 0.18f, 0.16f));
        // The dot, centred at (19, 5) with radius 4, reaches the grid's right edge at 23 and
        // overlaps the top right of the capsule.
        painter.drawEllipse(QPointF(19, 5), 4, 4);
    }
    return pixmap;
}

} // namespace

QIcon trayIconFor(VoiceMode mode) {
    const Look look = lookFor(mode);
    QIcon icon;
    // Six pixmaps are drawn on every call, and nothing is cached.
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(draw(look, size));
    return icon;
}

} // namespace pelio
