/*
 * Paints a rounded-rectangle outline whose stroke is a diagonal linear gradient. Every setter goes
 * through assign: an equal value is ignored, and a new one is stored, announced on the shared
 * borderChanged signal and followed by a scheduled repaint.
 */
#include "GradientBorderItem.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

namespace pelio {

GradientBorderItem::GradientBorderItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// One path serves all four properties; the equality check stops bindings that re-set the same
// value from emitting or repainting.
template <typename T> void GradientBorderItem::assign(T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    Q_EMIT borderChanged();
    update();
}

void GradientBorderItem::setRadius(double radius) {
    assign(m_radius, radius);
}
void GradientBorderItem::setLineWidth(double width) {
    assign(m_lineWidth, width);
}
void GradientBorderItem::setStartColour(const QColor& colour) {
    assign(m_startColour, colour);
}
void GradientBorderItem::setEndColour(const QColor& colour) {
    assign(m_endColour, colour);
}

void GradientBorderItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    // The gradient spans the item's own rectangle, so it stretches with the item.
    const QRectF frame(0.0, 0.0, width(), height());
    QLinearGradient gradient(frame.topLeft(), frame.bottomRight());
    gradient.setColorAt(0.0, m_startColour);
    gradient.setColorAt(1.0, m_endColour);
    QPen pen(QBrush(gradient), m_lineWidth);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // The stroke's centre line runs half a line inside the shape, so the whole stroke stays inside.
    const double inset = m_lineWidth / 2.0;
    const double radius = std::max(0.0, m_radius - inset);
    painter->drawRoundedRect(frame.adjusted(inset, inset, -inset, -inset), radius, radius);
}

} // namespace pelio
