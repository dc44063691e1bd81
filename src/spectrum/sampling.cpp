/*
 * Derives the mean step and Nyquist frequency from the first and last times, then checks each time
 * against an even grid.
 */
#include "spectrum/sampling.h"

#include <algorithm>
#include <cmath>

namespace wavetrak {

Sampling describe_sampling(std::span<const double> times) {
    Sampling s;
    const std::size_t n = times.size();
    if (n == 0) return s;
    s.t_first = times.front();
    s.t_last = times.back();
    s.span = s.t_last - s.t_first;
    if (n < 2 || !(s.span > 0.0) || !std::isfinite(s.span)) return s;
    s.mean_step = s.span / static_cast<double>(n - 1);
    s.nyquist = 0.5 / s.mean_step;
    // With a step of 0.01 and times up to 1000 this is 1e-5 + 1e-4, so the rounding term
    // dominates.
    double tolerance =
        1e-3 * s.mean_step + 1e-7 * std::max(std::abs(s.t_first), std::abs(s.t_last));
    s.even = true;
    for (std::size_t i = 0; i < n && s.even; ++i) {
        double line = s.t_first + static_cast<double>(i) * s.mean_step;
        s.even = std::abs(times[i] - line) <= tolerance;
    }
    return s;
}

}  // namespace wavetrak
