/*
 * Paints the processing wash into a capsule-shaped clip. The setters mark the item dirty and
 * notify only on a real change. paint draws the faint fill, then the band at the timeline's
 * current time.
 */
#include "CapsuleProgressWashItem.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace pelio {

CapsuleProgressWashItem::CapsuleProgressWashItem(QQuickItem* parent) : TimelinePaintedItem(parent) {}

void CapsuleProgressWashItem::setAccent(const QColor& colour) {
    if (m_wash.accent == colour)
        return;
    m_wash.accent = colour;
    markDirty();
    Q_EMIT washChanged();
}

void CapsuleProgressWashItem::setAccentLight(const QColor& colour) {
    if (m_wash.accentLight == colour)
        return;
    m_wash.accentLight = colour;
    markDirty();
    Q_EMIT washChanged();
}

void CapsuleProgressWashItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    const QRectF frame(0.0, 0.0, width(), height());
    const double radius = frame.height() / 2.0;
    QPainterPath capsule;
    capsule.addRoundedRect(frame, radius, radius);
    // The clip keeps the band inside the capsule's rounded ends while it enters on the left and
    // leaves on the right.
    painter->setClipPath(capsule);
    painter->fillPath(capsule, m_wash.fillColour());

    const double bandWidth = CapsuleProgressWash::bandWidth(frame.width());
    const QRectF band(CapsuleProgressWash::bandLeft(frame.width(), time()), 0.0, bandWidth, frame.height());
    // The gradient spans the band's own rectangle, so its stops travel with the band instead of
    // staying fixed on the capsule.
    QLinearGradient gradient(band.topLeft(), band.topRight());
    gradient.setStops(m_wash.bandStops());
    painter->setBrush(gradient);
    painter->drawRoundedRect(band, radius, radius);
}

} // namespace pelio
