#pragma once

#include <QColor>
#include <QRectF>
#include <QSizeF>

namespace pelio {

// The ten bars of the bubble that show how loud the microphone is. A value: what to draw at time `t`
// (seconds on any monotonic scale) follows from the level, the interaction's colours and three flags.
struct VoiceWaveform {
    static constexpr int barCount = 10;
    static constexpr double barWidth = 4.0;
    static constexpr double barSpacing = 6.0;
    static constexpr double barCornerRadius = 2.0;
    static constexpr double minimumBarHeight = 4.0;
    static constexpr double maximumBarHeight = 22.0;
    // A level at or above this fills the bars.
    static constexpr double fullScaleLevel = 0.42;
    // At or below this (after scaling) the bars rest and breathe.
    static constexpr double silenceLevel = 0.02;

    float audioLevel = 0.0f;
    QColor accent;
    QColor accentLight;
    bool isLive = false;
    bool isTerminal = false;
    bool isError = false;

    // The level scaled to [0, 1] while live, else 0.
    double level() const;
    // The height of bar `index` (0 to 9) at time `t`: 4 to 22.
    double barHeight(int index, double t) const;
    // The colour of every bar at time `t`, with its opacity.
    QColor barColour(double t) const;
    // Whether the picture changes with time (bars that move or breathe).
    bool dependsOnTime() const;
    // Bar `index` of the given height, centred in `frame` (the row is 94 wide, bars centred vertically).
    static QRectF barRect(int index, double barHeight, QSizeF frame);
};

} // namespace pelio
