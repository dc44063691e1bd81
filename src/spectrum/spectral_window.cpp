/*
 * Measures how strongly the sampling times alone repeat at each frequency: one nonuniform_sums
 * call fills a fine frequency grid, whose local maxima are then refined, sorted by height and cut
 * to the number asked for.
 */
#include "spectrum/spectral_window.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "spectrum/nonuniform_sums.h"

namespace wavetrak {

std::vector<WindowPeak> spectral_window_peaks(std::span<const double> times, double f_max,
                                              int count, double least) {
    std::vector<WindowPeak> peaks;
    const std::size_t n = times.size();
    if (n < 2 || count < 1) return peaks;
    const double span = times[n - 1] - times[0];
    if (!(span > 0.0) || !(f_max > 1.0 / span)) return peaks;
    const double df = 0.1 / span;
    // The extra modes give the last peak tested a right-hand neighbour: f_max / df = 25.3 makes 28
    // modes, and k stops at 26.
    const auto modes = static_cast<std::size_t>(std::ceil(f_max / df)) + 2;
    std::vector<double> s(n);
    // Counting from the first time changes only the phase of each sum, which std::abs discards.
    for (std::size_t i = 0; i < n; ++i) s[i] = (times[i] - times[0]) * df;
    std::vector<std::complex<double>> sums(modes);
    nonuniform_sums(s, {}, 0.0, sums);
    std::vector<double> w(modes);
    for (std::size_t k = 0; k < modes; ++k) w[k] = std::abs(sums[k]) / static_cast<double>(n);
    for (std::size_t k = 10; k + 1 < modes; ++k) {  // from 1/T on
        if (w[k] < least || w[k] < w[k - 1] || w[k] < w[k + 1]) continue;
        const double curvature = w[k - 1] - 2.0 * w[k] + w[k + 1];
        const double shift =
            curvature < 0.0 ? std::clamp(0.5 * (w[k - 1] - w[k + 1]) / curvature, -0.5, 0.5) : 0.0;
        const double hz = (static_cast<double>(k) + shift) * df;
        // The shift can carry a peak past f_max, hence this test; the height stays the grid value.
        if (hz <= f_max) peaks.push_back({hz, w[k]});
    }
    std::sort(peaks.begin(), peaks.end(),
              [](const WindowPeak& a, const WindowPeak& b) { return a.height > b.height; });
    if (peaks.size() > static_cast<std::size_t>(count))
        peaks.resize(static_cast<std::size_t>(count));
    return peaks;
}

}  // namespace wavetrak
