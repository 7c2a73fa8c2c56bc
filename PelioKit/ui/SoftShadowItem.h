#pragma once

#include <QImage>
#include <QQuickPaintedItem>

namespace pelio {

// A soft shadow under a rounded shape. The item is the shape's frame grown by `blur` on every side (place it
// centred on the shape, moved down by the shadow's offset); it draws the shape blurred, in `colour`.
class SoftShadowItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor colour READ colour WRITE setColour NOTIFY shadowChanged)
    Q_PROPERTY(double blur READ blur WRITE setBlur NOTIFY shadowChanged)
    Q_PROPERTY(double shapeRadius READ shapeRadius WRITE setShapeRadius NOTIFY shadowChanged)
public:
    explicit SoftShadowItem(QQuickItem* parent = nullptr);

    QColor colour() const { return m_colour; }
    void setColour(const QColor& colour);
    double blur() const { return m_blur; }
    void setBlur(double blur);
    double shapeRadius() const { return m_shapeRadius; }
    void setShapeRadius(double radius);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void shadowChanged();

private:
    void changed();

    QColor m_colour = QColor(0, 0, 0, 32);
    double m_blur = 12.0;
    double m_shapeRadius = 0.0;
    QImage m_cache;
};

} // namespace pelio
