/*
 * Derives each bar's height and the shared bar colour from the struct's fields and a time value,
 * without keeping any state of its own.
 */
#include "VoiceWaveform.h"

#include "Palette.h"

#include <algorithm>
#include <cmath>

namespace pelio {

double VoiceWaveform::level() const {
    // When not live the level is 0, which the other methods treat as silence. Example: audioLevel
    // 0.21 gives 0.5, and 0.84 is clamped to 1.
    if (!isLive)
        return 0.0;
    // In the level's own precision, so that a level of 0.42 is exactly full scale.
    return static_cast<double>(std::clamp(audioLevel / static_cast<float>(fullScaleLevel), 0.0f, 1.0f));
}

double VoiceWaveform::barHeight(int index, double t) const {
    const double scaled = level();
    // Terminal or silent bars sit at minimumBarHeight and do not move.
    if (isTerminal || scaled <= silenceLevel)
        return minimumBarHeight;
    // The middle bars rise most; the outer two not at all.
    const double centre = (barCount - 1) / 2.0;
    // The centre is 4.5, so the falloff is 0 for bars 0 and 9 and about 0.98 for bars 4 and 5.
    const double falloff = 1.0 - std::pow(std::abs(index - centre) / centre, 1.8);
    const double wobble = std::sin(4.8 * t + 0.48 * index) * 0.28 + 0.72;
    // Example at full scale: a wobble of 1 with falloff 0.98 gives (0.98 + 0.14) * 18 + 4 ≈ 24.2,
    // which the clamp cuts to 22.
    const double height = scaled * (wobble * falloff + 0.14) * 18.0 + minimumBarHeight;
    return std::clamp(height, minimumBarHeight, maximumBarHeight);
}

QColor VoiceWaveform::barColour(double t) const {
    // Error takes precedence over terminal, and terminal over the level.
    if (isError)
        return palette::withOpacity(palette::errorRed(), 0.78);
    if (isTerminal)
        return palette::withOpacity(accentLight, 0.4);
    const double scaled = level();
    if (scaled > silenceLevel)
        return palette::withOpacity(accent, 0.6 + 0.24 * scaled);
    // Resting: the bars breathe slowly.
    return palette::withOpacity(accentLight, 0.42 + 0.1 * (0.5 + 0.5 * std::sin(1.45 * t)));
}

bool VoiceWaveform::dependsOnTime() const {
    return !isError && !isTerminal;
}

QRectF VoiceWaveform::barRect(int index, double barHeight, QSizeF frame) {
    // Ten bars of 4 with nine gaps of 6 make 94. Because the row is centred, a frame narrower than
    // 94 puts bar 0 at a negative x.
    const double rowWidth = barCount * barWidth + (barCount - 1) * barSpacing;
    const double x = (frame.width() - rowWidth) / 2.0 + index * (barWidth + barSpacing);
    return QRectF(x, (frame.height() - barHeight) / 2.0, barWidth, barHeight);
}

} // namespace pelio
