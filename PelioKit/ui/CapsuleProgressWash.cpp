/*
 * Computes the processing wash's geometry and colours: a band whose left edge cycles with time,
 * and tints taken from the two accents.
 */
#include "CapsuleProgressWash.h"

#include "Palette.h"

#include <cmath>

namespace pelio {

double CapsuleProgressWash::bandWidth(double frameWidth) {
    return bandWidthRatio * frameWidth;
}

double CapsuleProgressWash::bandLeft(double frameWidth, double t) {
    // fmod keeps the sign of t, so negative times are lifted into [0, 1). Example: width 200, band
    // 84, t = 0.8 gives phase 0.5 and left 284 × 0.5 − 84 = 58.
    double phase = std::fmod(t, period) / period;
    if (phase < 0.0)
        phase += 1.0;
    const double band = bandWidth(frameWidth);
    return (frameWidth + band) * phase - band;
}

QColor CapsuleProgressWash::fillColour() const {
    return palette::withOpacity(accentLight, fillOpacity);
}

QGradientStops CapsuleProgressWash::bandStops() const {
    return {{0.0, palette::withOpacity(accent, 0.0)},
            {1.0 / 3.0, palette::withOpacity(accent, 0.2)},
            {2.0 / 3.0, palette::withOpacity(accentLight, 0.1)},
            {1.0, palette::withOpacity(accent, 0.0)}};
}

} // namespace pelio
