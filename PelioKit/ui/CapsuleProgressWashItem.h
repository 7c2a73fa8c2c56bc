#pragma once

#include "CapsuleProgressWash.h"
#include "TimelinePaintedItem.h"

namespace pelio {

// Draws the processing wash (see CapsuleProgressWash) inside a capsule, on the frames of the animation
// timeline. It takes no input.
class CapsuleProgressWashItem : public TimelinePaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor accent READ accent WRITE setAccent NOTIFY washChanged)
    Q_PROPERTY(QColor accentLight READ accentLight WRITE setAccentLight NOTIFY washChanged)
public:
    explicit CapsuleProgressWashItem(QQuickItem* parent = nullptr);

    QColor accent() const { return m_wash.accent; }
    void setAccent(const QColor& colour);
    QColor accentLight() const { return m_wash.accentLight; }
    void setAccentLight(const QColor& colour);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void washChanged();

protected:
    bool dependsOnTime() const override { return true; }

private:
    CapsuleProgressWash m_wash;
};

} // namespace pelio
