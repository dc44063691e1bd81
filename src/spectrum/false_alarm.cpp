/*
 * Turns the strength of a spectral peak into the probability that noise alone would produce it,
 * and sets the smallest amplitude worth reporting. Both probability functions compute a
 * single-frequency probability and an expected count of upcrossings tau, which combined joins into
 * one number. Input that allows no judgement yields 1, so that it never makes a line look
 * significant.
 */
#include "spectrum/false_alarm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "spectrum/detrend.h"

namespace wavetrak {
namespace {

// 1 - (1 - single) e^-tau, kept accurate when both are small.
double combined(double single, double tau) {
    if (!(single >= 0.0) || !(tau >= 0.0)) return 1.0;
    // With single and tau both 1e-20 this gives 2e-20, where the plain formula would round to 0.
    // The negated tests above also catch NaN.
    const double fap = single - std::expm1(-tau) * (1.0 - single);
    return std::clamp(fap, 0.0, 1.0);
}

}  // namespace

double effective_width(std::span<const double> times, double f_low, double f_high) {
    const std::size_t n = times.size();
    if (n < 2 || !(f_high > f_low)) return 0.0;
    const double mean = mean_of(times);
    double var = 0.0;
    for (double t : times) var += (t - mean) * (t - mean);
    var /= static_cast<double>(n);
    return (f_high - f_low) * std::sqrt(4.0 * std::numbers::pi * var);
}

double false_alarm_of_share(double z, double width, int n, int null_parameters) {
    const double nh = static_cast<double>(n - null_parameters);  // degrees of freedom, null
    const double nk = nh - 2.0;                                  // with the line
    // With one null parameter at least 5 points are needed: n = 4 gives nh = 3 and nk = 1, which
    // is refused.
    if (!(nk > 1.0) || !(z >= 0.0)) return 1.0;
    // The model takes away the whole residual, and log1p(-1) below would be minus infinity.
    if (z >= 1.0) return 0.0;
    const double log_rest = std::log1p(-z);
    const double single = std::exp(0.5 * nk * log_rest);
    // gamma(nh) = sqrt(2 / nh) Gamma(nh / 2) / Gamma((nh - 1) / 2), about 1 - 0.75 / nh.
    const double gamma =
        std::sqrt(2.0 / nh) * std::exp(std::lgamma(0.5 * nh) - std::lgamma(0.5 * (nh - 1.0)));
    const double tau =
        gamma * width * std::exp(0.5 * (nk - 1.0) * log_rest) * std::sqrt(0.5 * nh * z);
    return combined(single, tau);
}

double false_alarm_of_lines(double chi2, int channels, double width) {
    if (!(chi2 > 0.0) || channels < 1) return 1.0;
    const double x = 0.5 * chi2;
    const double log_x = std::log(x);
    // Q(L, x) = e^-x sum_{j < L} x^j / j!, each term from its logarithm.
    double single = 0.0;
    // For one channel the sum is just e^-x. Working in logarithms keeps large powers and
    // factorials from overflowing.
    for (int j = 0; j < channels; ++j) {
        single += std::exp(-x + j * log_x - std::lgamma(j + 1.0));
    }
    const double tau = std::max(0.0, width) *
                       std::exp(-x + (channels - 0.5) * log_x - std::lgamma(1.0 * channels));
    return combined(std::min(single, 1.0), tau);
}

double amplitude_floor(std::span<const double> values, double strongest) {
    const double n = static_cast<double>(values.size());
    const double leakage = n * std::numeric_limits<double>::epsilon() * std::abs(strongest);
    if (values.empty()) return leakage;
    bool counts = false;  // some value differs from the first, every one by a whole number
    for (double v : values) {
        const double d = v - values[0];
        // The tolerance grows with the difference, 0.002 at 2000, to allow for rounding in large
        // values. A NaN fails the test and leaves the leakage floor.
        if (!(std::abs(d - std::round(d)) <= 1e-6 * std::max(1.0, std::abs(d)))) return leakage;
        counts = counts || d != 0.0;
    }
    // Values 0.2, 1.2 and 3.2 differ by 1 and 3, so the floor is at least 0.5; a constant record
    // has no step to judge by.
    return counts ? std::max(0.5, leakage) : leakage;
}

}  // namespace wavetrak
