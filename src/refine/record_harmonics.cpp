#include "refine/record_harmonics.h"

#include <cmath>
#include <cstddef>

#include "spectrum/least_squares.h"

namespace wavetrak {
namespace {

// The index of the search's component (not the first, not yet taken) nearest to hz within
// `reach`; -1 where there is none.
int nearest_component(std::span<const StartComponent> start, std::span<const char> taken, double hz,
                      double reach) {
    int best = -1;
    double best_distance = reach;
    for (std::size_t j = 1; j < start.size(); ++j) {
        const double distance = std::abs(std::abs(start[j].omega) / two_pi - hz);
        if (!taken[j] && distance < best_distance) {
            best = static_cast<int>(j);
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace

HarmonicSeries harmonic_series(std::span<const double> times, std::span<const double> values,
                               std::span<const StartComponent> start, std::span<const Band> bands,
                               int terms) {
    HarmonicSeries series;
    const double f0 = std::abs(start[0].omega) / two_pi;
    const double reach = 0.5 / (times.back() - times.front());
    std::vector<double> residual(values.begin(), values.end());
    for (const Component& c : start) {
        for (std::size_t i = 0; i < times.size(); ++i) residual[i] -= component_value(c, times[i]);
    }
    std::vector<char> taken(start.size(), 0);
    series.start.reserve(start.size() + static_cast<std::size_t>(terms));
    series.start.push_back({{start[0].amp, two_pi * f0, start[0].phase}});
    series.harmonic.push_back(1);
    for (int n = 2; n <= terms; ++n) {
        const double hz = n * f0;
        const int j = nearest_component(start, taken, hz, reach);
        if (j >= 0) {
            taken[static_cast<std::size_t>(j)] = 1;
            const Component& c = start[static_cast<std::size_t>(j)];
            series.start.push_back({{c.amp, two_pi * hz, c.phase}});
        } else {
            // a sin(w t) + b cos(w t) = amp sin(w t - phase), phase = -atan2(b, a).
            const SineFit fit = fit_sine(times, residual, 0.0, hz);
            series.start.push_back({{fit.amplitude(), two_pi * hz, -std::atan2(fit.b, fit.a)}});
        }
        series.harmonic.push_back(n);
    }
    for (std::size_t j = 1; j < start.size(); ++j) {
        if (taken[j]) continue;
        series.start.push_back(start[j]);
        series.harmonic.push_back(0);
    }
    if (bands.empty()) return series;
    series.bands.reserve(series.start.size());
    series.bands.push_back(bands[0]);
    for (int n = 2; n <= terms; ++n)
        series.bands.push_back({n * bands[0].centre, n * bands[0].half_width});
    for (std::size_t j = 1; j < start.size() && j < bands.size(); ++j) {
        if (!taken[j]) series.bands.push_back(bands[j]);
    }
    return series;
}

}  // namespace wavetrak
