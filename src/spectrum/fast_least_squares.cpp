#include "spectrum/fast_least_squares.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "spectrum/least_squares.h"
#include "spectrum/nonuniform_sums.h"

namespace wavetrak {

void fast_least_squares_amplitudes(std::span<const double> times, std::span<const double> values,
                                   double f0, double df, std::span<double> out,
                                   std::span<double> bound, std::span<const double> weights) {
    if (out.empty() || times.empty()) return;
    const std::size_t n = times.size(), m = out.size();
    const double t_ref = 0.5 * (times.front() + times.back());
    std::vector<double> cycles(n), weighted;
    double sum_abs = 0.0, big_n = static_cast<double>(n);
    if (!weights.empty()) {
        weighted.resize(n);
        big_n = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            weighted[i] = weights[i] * values[i];
            big_n += weights[i];
        }
        values = weighted;
    }
    for (std::size_t i = 0; i < n; ++i) {
        cycles[i] = df * (times[i] - t_ref);
        sum_abs += std::abs(values[i]);
    }
    // From f0 = k0 df: the modes k0 + j. At twice each frequency, the same modes of twice the
    // positions.
    const double first_mode = f0 / df;
    std::vector<std::complex<double>> y(m), w(m);
    nonuniform_sums(cycles, values, first_mode, y);
    for (double& c : cycles) c *= 2.0;
    nonuniform_sums(cycles, weights, first_mode, w);  // each point's weight, 1 where none

    const double e = nonuniform_sum_error;
    for (std::size_t j = 0; j < m; ++j) {
        // sum e^(-i theta) = sum cos - i sum sin; cos^2 = (1 + cos 2 theta) / 2 and so on.
        SineSums sums;
        sums.yc = y[j].real();
        sums.ys = -y[j].imag();
        sums.cc = 0.5 * (big_n + w[j].real());
        sums.ss = 0.5 * (big_n - w[j].real());
        sums.cs = -0.5 * w[j].imag();
        const double a = solve_sums(sums).amplitude();
        out[j] = a;
        const double lambda = 0.5 * (big_n - std::abs(w[j]) - e * big_n);
        bound[j] = lambda > 0.0 ? 2.0 * (e * sum_abs + 0.5 * e * big_n * a) / lambda
                                : std::numeric_limits<double>::infinity();
    }
}

int make_peaks_exact(std::span<const double> times, std::span<const double> values, double df,
                     std::span<double> amplitude, std::span<double> bound, WorkerPool& pool,
                     std::span<const double> weights) {
    const std::size_t m = amplitude.size();
    if (m < 2) return 0;
    auto low = [&](std::size_t j) { return amplitude[j] - bound[j]; };
    auto high = [&](std::size_t j) { return amplitude[j] + bound[j]; };
    // Every point from 1 Hz step up (0 Hz is the mean) that may be a local maximum.
    std::vector<std::size_t> maybe;
    double highest = 0.0;
    for (std::size_t j = 1; j < m; ++j) {
        const bool left = j == 1 || high(j) >= low(j - 1);
        const bool right = j + 1 == m || high(j) >= low(j + 1);
        if (left && right) {
            maybe.push_back(j);
            highest = std::max(highest, low(j));
        }
    }
    // What the peaks-th highest peak is at least.
    double floor_value = 1e-3 * highest;
    if (maybe.size() > static_cast<std::size_t>(exact_peaks)) {
        std::vector<double> lows(maybe.size());
        for (std::size_t k = 0; k < maybe.size(); ++k) lows[k] = low(maybe[k]);
        std::nth_element(lows.begin(), lows.begin() + (exact_peaks - 1), lows.end(),
                         std::greater<>());
        floor_value = std::max(floor_value, lows[exact_peaks - 1]);
    }
    std::vector<std::size_t> chosen;
    for (std::size_t j : maybe) {
        if (high(j) >= floor_value) chosen.push_back(j);
    }
    // Should the bounds leave many in doubt (sine and cosine nearly alike over a stretch), the
    // highest upper bounds are taken.
    const std::size_t most = 4 * static_cast<std::size_t>(exact_peaks);
    if (chosen.size() > most) {
        std::nth_element(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(most - 1),
                         chosen.end(),
                         [&](std::size_t p, std::size_t q) { return high(p) > high(q); });
        chosen.resize(most);
    }
    const double t_ref = 0.5 * (times.front() + times.back());
    auto job = [&](int k) {
        const std::size_t j = chosen[static_cast<std::size_t>(k)];
        amplitude[j] =
            fit_sine(times, values, t_ref, static_cast<double>(j) * df, weights).amplitude();
        bound[j] = 0.0;
    };
    pool.run(static_cast<int>(chosen.size()), job);
    return static_cast<int>(chosen.size());
}

}  // namespace wavetrak
