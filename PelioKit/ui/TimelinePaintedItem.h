#pragma once

#include <QQuickPaintedItem>

namespace pelio {

// A painted part of the bubble that redraws only on the frames of the bubble's animation timeline (bound to
// its `time`): a change of any other property waits for the next frame, so the part never redraws more often
// than the timeline ticks, and not at all while the timeline is stopped.
class TimelinePaintedItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(double time READ time WRITE setTime NOTIFY timeChanged)
public:
    explicit TimelinePaintedItem(QQuickItem* parent = nullptr);

    double time() const { return m_time; }
    void setTime(double time);

    // Redraws asked for so far (one per frame at most).
    quint64 repaintCount() const { return m_repaintCount; }

Q_SIGNALS:
    void timeChanged();

protected:
    // Whether the picture moves with time, so that every frame redraws it.
    virtual bool dependsOnTime() const = 0;
    // A drawn property changed: redraw at the next frame.
    void markDirty() { m_dirty = true; }

private:
    void repaint();

    double m_time = 0.0;
    bool m_dirty = true;
    quint64 m_repaintCount = 0;
};

} // namespace pelio
