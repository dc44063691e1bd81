#pragma once

#include <limits>
#include <span>

namespace wavetrak {

// A shaft's speed from a tachometer's signal over a stretch: one pulse or one cycle per
// revolution. Each revolution is where the signal rises through the level halfway between the
// stretch's lowest and highest values, having been below the quarter level since the last (so
// that noise about the level counts once), its time by linear interpolation between the two
// samples. The revolutions' count against time, fitted by least squares with a cubic about
// t_mid (a parabola where there are fewer than seven, a line where fewer than six, so that three
// degrees of freedom are left where they can be), gives the shaft's frequency and its rate there;
// the deviation from the scatter of the revolutions about the fit (each count's deviation the fit's
// rms in revolutions), not-a-number where nothing is left to tell it.
struct ShaftSpeed {
    double hz = std::numeric_limits<double>::quiet_NaN();
    double hz_sd = std::numeric_limits<double>::quiet_NaN();
    double rate = std::numeric_limits<double>::quiet_NaN();  // per time unit
    int revolutions = 0;
};

// Not-a-number where fewer than three revolutions begin in the stretch.
ShaftSpeed shaft_speed(std::span<const double> times, std::span<const double> values, double t_mid);

}  // namespace wavetrak
