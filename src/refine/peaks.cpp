/*
 * Finds the frequency at which a sine, a cosine and a constant together lower a signal's sum of
 * squares most. A spectrum over the range only proposes candidates, its highest local maxima;
 * rss_reduction then works out the drop at each from the normal equations, and the largest drop
 * wins. format_hz stands apart and builds the text of notes.
 */
#include "refine/peaks.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cstdio>

#include "refine/phase_walk.h"
#include "spectrum/amplitude_spectrum.h"

namespace wavetrak {

std::string format_hz(const char* pattern, double hz, const std::string& unit) {
    char text[160];
    // Text beyond 159 characters is cut off, not overrun.
    std::snprintf(text, sizeof text, pattern, hz, unit.c_str());
    return text;
}

double rss_reduction(std::span<const double> times, std::span<const double> y, double t_mid,
                     double hz, std::span<const double> weights) {
    // The sums of the normal equations of sine, cosine and 1, each in index order (a weight of
    // 1 multiplies exactly: where none is given, the unweighted sums).
    double ss = 0, sc = 0, s1 = 0, cc = 0, c1 = 0, ys = 0, yc = 0, y1 = 0, n1 = 0;
    const double w = two_pi * hz;
    PhaseWalk walk(times, t_mid, w);
    for (std::size_t i = 0; i < times.size(); ++i) {
        double s = 0, c = 0;
        walk.at(i, s, c);
        const double weight = weights.empty() ? 1.0 : weights[i];
        const double ws = weight * s, wc = weight * c;
        ss += ws * s;
        sc += ws * c;
        s1 += ws;
        cc += wc * c;
        c1 += wc;
        ys += y[i] * ws;
        yc += y[i] * wc;
        y1 += y[i] * weight;
        n1 += weight;
    }
    Eigen::Matrix3d full;
    full << ss, sc, s1, sc, cc, c1, s1, c1,
        weights.empty() ? static_cast<double>(times.size()) : n1;
    const Eigen::Vector3d right(ys, yc, y1);
    // Where sine or cosine vanish at every time (0 Hz, the Nyquist frequency of even times) the
    // others are fitted: the pseudo-inverse drops that direction.
    Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> solver(full);
    // Relative to the largest pivot: directions weaker than this count as vanished.
    solver.setThreshold(1e-12);
    // With the solution x = A^-1 r of the normal equations, the drop is r.x. It is counted from
    // the sum of squares of y itself, so a mean left in y adds to it.
    return right.dot(solver.solve(right));
}

std::vector<std::size_t> highest_local_maxima(std::span<const double> grid, std::size_t most) {
    std::vector<std::size_t> maxima;
    const std::span<const double> a = grid;
    for (std::size_t j = 0; j < a.size(); ++j) {
        const bool left = j == 0 || a[j] >= a[j - 1];
        // Strict on this side only, so a flat top counts once, at its last point: 1, 3, 3, 2 gives
        // index 2. Either end of the grid can be a maximum.
        const bool right = j + 1 == a.size() || a[j] > a[j + 1];
        if (left && right && a[j] > 0.0) maxima.push_back(j);
    }
    const std::size_t count = std::min(most, maxima.size());
    std::partial_sort(maxima.begin(), maxima.begin() + static_cast<std::ptrdiff_t>(count),
                      maxima.end(), [&a](std::size_t i, std::size_t j) { return a[i] > a[j]; });
    maxima.resize(count);
    return maxima;
}

Peak best_peak(std::span<const double> times, std::span<const double> y, double t_mid,
               FrequencyRange range, const Sampling& sampling, WorkerPool& pool) {
    Peak best;
    const FrequencyRange window{std::max(range.low, 1.0 / (10.0 * sampling.span)), range.high};
    // Written negated so that a NaN bound also returns the empty peak, at 0 Hz.
    if (!(window.high >= window.low)) return best;
    const Spectrum s = spectrum_windows(times, y, std::span(&window, 1), 20, pool)[0];
    return best_of_highest_maxima(
        s.amplitude, [&s](std::size_t j) { return s.frequency(j); },
        [&](double hz) { return rss_reduction(times, y, t_mid, hz); });
}

}  // namespace wavetrak
