#pragma once

#include <QColor>
#include <QGradientStops>

namespace pelio {

// The light that sweeps through the capsule while the text is being processed: a faint fill and a soft
// band that crosses the capsule from left to right every 1.6 seconds at constant speed.
struct CapsuleProgressWash {
    static constexpr double period = 1.6;
    static constexpr double bandWidthRatio = 0.42;
    static constexpr double fillOpacity = 0.035;

    QColor accent;
    QColor accentLight;

    static double bandWidth(double frameWidth);
    // The band's left edge at time `t`: from one band width left of the frame to the frame's right edge.
    static double bandLeft(double frameWidth, double t);
    QColor fillColour() const;
    // The band's horizontal gradient, left to right.
    QGradientStops bandStops() const;
};

} // namespace pelio
