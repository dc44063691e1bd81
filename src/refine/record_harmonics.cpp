#include "refine/record_harmonics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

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

// Partial n's frequency over n times the first's under stiffness b.
double stretch(double b, int n) { return std::sqrt((1.0 + b * n * n) / (1.0 + b)); }

// The partials 2 .. terms that have a component within `tolerance` (relative) of where
// stiffness b puts them, and the sum of their squared relative misses.
std::pair<int, double> partials_matched(std::span<const StartComponent> start, int terms, double b,
                                        double tolerance) {
    const double f1 = std::abs(start[0].omega);
    int matched = 0;
    double misses = 0.0;
    for (int n = 2; n <= terms; ++n) {
        const double at = n * f1 * stretch(b, n);
        double best = tolerance;
        for (std::size_t j = 1; j < start.size(); ++j)
            best = std::min(best, std::abs(std::abs(start[j].omega) - at) / at);
        if (best < tolerance) {
            ++matched;
            misses += best * best;
        }
    }
    return {matched, misses};
}

}  // namespace

double stiffness_of(std::span<const StartComponent> start, int terms) {
    constexpr double tolerance = 0.003;
    if (start.size() < 2) return 0.0;
    double best_b = 0.0;
    auto [best_matched, best_misses] = partials_matched(start, terms, 0.0, tolerance);
    // B from 1e-7 to 0.03, 1 % apart: a partial moves by far less than the tolerance a step.
    for (double b = 1e-7; b < 0.03; b *= 1.01) {
        const auto [matched, misses] = partials_matched(start, terms, b, tolerance);
        if (matched > best_matched || (matched == best_matched && misses < best_misses)) {
            best_b = b;
            best_matched = matched;
            best_misses = misses;
        }
    }
    if (best_matched == 0) return 0.0;
    // rho_n = f_n / (n f_1) gives rho^2 (1 + B) = 1 + B n^2: B (n^2 - rho^2) = rho^2 - 1, solved
    // by least squares over the matched partials.
    const double f1 = std::abs(start[0].omega);
    double num = 0.0, den = 0.0;
    for (int n = 2; n <= terms; ++n) {
        const double at = n * f1 * stretch(best_b, n);
        for (std::size_t j = 1; j < start.size(); ++j) {
            const double f = std::abs(start[j].omega);
            if (std::abs(f - at) / at >= tolerance) continue;
            const double rho2 = (f / (n * f1)) * (f / (n * f1));
            num += (n * n - rho2) * (rho2 - 1.0);
            den += (n * n - rho2) * (n * n - rho2);
        }
    }
    return den > 0.0 ? num / den : best_b;
}

HarmonicSeries harmonic_series(std::span<const double> times, std::span<const double> values,
                               std::span<const StartComponent> start, std::span<const Band> bands,
                               int terms, std::optional<double> stiffness) {
    HarmonicSeries series;
    const double f0 = std::abs(start[0].omega) / two_pi;
    const double span = times.back() - times.front();
    const double reach = stiffness ? 2.0 / span : 0.5 / span;
    std::vector<double> residual(values.begin(), values.end());
    for (const Component& c : start) {
        for (std::size_t i = 0; i < times.size(); ++i) residual[i] -= component_value(c, times[i]);
    }
    std::vector<char> taken(start.size(), 0);
    series.start.reserve(start.size() + static_cast<std::size_t>(terms));
    series.start.push_back({{start[0].amp, two_pi * f0, start[0].phase}, start[0].decay});
    series.harmonic.push_back(1);
    for (int n = 2; n <= terms; ++n) {
        const double hz = n * f0 * (stiffness ? stretch(*stiffness, n) : 1.0);
        const int j = nearest_component(start, taken, hz, reach);
        if (j >= 0) {
            taken[static_cast<std::size_t>(j)] = 1;
            const StartComponent& c = start[static_cast<std::size_t>(j)];
            series.start.push_back({{c.amp, two_pi * hz, c.phase}, c.decay});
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
    for (int n = 2; n <= terms; ++n) {
        const double r = stiffness ? stretch(*stiffness, n) : 1.0;
        series.bands.push_back({n * r * bands[0].centre, n * r * bands[0].half_width});
    }
    for (std::size_t j = 1; j < start.size() && j < bands.size(); ++j) {
        if (!taken[j]) series.bands.push_back(bands[j]);
    }
    return series;
}

}  // namespace wavetrak
