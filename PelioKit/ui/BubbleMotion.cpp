#include "BubbleMotion.h"

#include <cmath>
#include <numbers>

namespace pelio::bubble_motion {

SteppedSpring SteppedSpring::fromResponse(double response, double dampingFraction) {
    // Unit mass, natural frequency ω = 2π / response. Over one step the continuous spring multiplies its
    // two modes by exp(h·(−ζω ± iω√(1 − ζ²))); the stepped one, in (distance, velocity), by the eigenvalues
    // of [[1 − h·spring, −h(1 − damping)], [spring, 1 − damping]]. Equal determinants and traces make the
    // two move alike: 1 − damping = exp(−2ζωh) and 2 − h·spring − damping = 2·exp(−ζωh)·cos(ω_d·h).
    const double omega = 2.0 * std::numbers::pi / response;
    const double decay = std::exp(-dampingFraction * omega * step);
    const double spread = omega * std::sqrt(std::abs(1.0 - dampingFraction * dampingFraction)) * step;
    const double turn = dampingFraction < 1.0 ? std::cos(spread) : std::cosh(spread);
    const double damping = 1.0 - decay * decay;
    const double spring = (1.0 + decay * decay - 2.0 * decay * turn) / step;
    return {spring, damping};
}

} // namespace pelio::bubble_motion
