#pragma once

#include <chrono>

namespace pelio {

// The timing of the bubble's motion.
namespace bubble_motion {

using std::chrono::milliseconds;
inline constexpr milliseconds fadeIn{180};
inline constexpr milliseconds fadeOut{150};

// The message card's spring: it settles in about `response` seconds, barely overshooting.
inline constexpr double messageSpringResponse = 0.34;
inline constexpr double messageSpringDampingFraction = 0.9;

// A spring as Qt Quick's SpringAnimation runs it: every 16 ms, velocity += spring × distance − damping ×
// velocity, then position += velocity × 0.016 (mass 1).
struct SteppedSpring {
    static constexpr double step = 0.016;
    double spring = 0.0;
    double damping = 0.0;

    // The stepped spring that moves like the continuous one of period `response` (seconds) and the given
    // damping fraction (1 is critical).
    static SteppedSpring fromResponse(double response, double dampingFraction);
};

} // namespace bubble_motion

} // namespace pelio
