#pragma once

#include <cmath>
#include <numbers>

namespace wavetrak {

// The double nearest pi, which is what the two-argument arc tangent of 0 and -1 gives; every
// conversion between hertz and radians per second goes through two_pi.
inline constexpr double pi = std::numbers::pi;
inline constexpr double two_pi = 2.0 * pi;

// One fitted sinusoid: amp * sin(t * omega - phase).
struct Component {
    double amp = 0.0;
    double omega = 0.0;  // rad/s
    double phase = 0.0;  // rad
};

// The component's value at time t, rounded as the search, the residual update and the
// synthesis round it: the argument, its sine, then the product with the amplitude.
inline double component_value(const Component& c, double t) {
    return std::sin(t * c.omega - c.phase) * c.amp;
}

}  // namespace wavetrak
