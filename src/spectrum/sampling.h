#pragma once

#include <span>

namespace wavetrak {

// How a record's times are spaced. Evenly spaced means every time lies within a thousandth of
// the mean step (plus the rounding of 7 printed digits) of the straight line from the first to
// the last time.
struct Sampling {
    double t_first = 0.0;
    double t_last = 0.0;
    double span = 0.0;       // t_last - t_first
    double mean_step = 0.0;  // span / (n - 1)
    double nyquist = 0.0;    // 0.5 / mean_step
    bool even = false;
};
Sampling describe_sampling(std::span<const double> times);

}  // namespace wavetrak
