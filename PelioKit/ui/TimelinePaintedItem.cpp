#include "TimelinePaintedItem.h"

namespace pelio {

TimelinePaintedItem::TimelinePaintedItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void TimelinePaintedItem::setTime(double time) {
    if (time == m_time)
        return;
    m_time = time;
    Q_EMIT timeChanged();
    // Hidden parts keep what changed for the first frame after they reappear.
    if (isVisible() && (m_dirty || dependsOnTime()))
        repaint();
}

void TimelinePaintedItem::repaint() {
    m_dirty = false;
    ++m_repaintCount;
    update();
}

} // namespace pelio
