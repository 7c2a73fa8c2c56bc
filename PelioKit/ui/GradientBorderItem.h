/*
 * Declares the gradient border as a painted Quick item whose four properties share the single
 * change signal borderChanged, so a binding to any one of them refires when any of them changes.
 */
#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace pelio {

// A thin stroke just inside a rounded shape, in a gradient from its top-left to its bottom-right corner.
class GradientBorderItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY borderChanged)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth NOTIFY borderChanged)
    Q_PROPERTY(QColor startColour READ startColour WRITE setStartColour NOTIFY borderChanged)
    Q_PROPERTY(QColor endColour READ endColour WRITE setEndColour NOTIFY borderChanged)
public:
    explicit GradientBorderItem(QQuickItem* parent = nullptr);

    double radius() const { return m_radius; }
    void setRadius(double radius);
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width);
    QColor startColour() const { return m_startColour; }
    void setStartColour(const QColor& colour);
    QColor endColour() const { return m_endColour; }
    void setEndColour(const QColor& colour);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    // Emitted only by assign, and only when a value actually differs.
    void borderChanged();

private:
    template <typename T> void assign(T& field, const T& value);

    double m_radius = 0.0;
    // The default stroke is half a unit wide; both colours stay default-constructed (invalid)
    // until set.
    double m_lineWidth = 0.5;
    QColor m_startColour;
    QColor m_endColour;
};

} // namespace pelio
