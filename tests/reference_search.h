/*
 * Searches for the one sinusoid that best fits the record within a band, by random trials: wide
 * draws over the band first, then small changes around the best so far. The winner is subtracted
 * from the input's values in place and written out. Each call thus leaves the residual, the
 * advanced generator and the last best in the objects it was given, so bands have to be run in
 * sequence on the same input and state.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "fit/generator.h"
#include "formats/component_file.h"
#include "formats/record.h"
#include "run/run_sequence.h"
#include "run/search_input.h"

namespace wavetrak::testing {

// The band search written out plainly, one trial after another with every trial summed over
// every point, to check the program's parallel search with its shortcuts against.
inline void reference_fit_band(SearchInput& input, const Band& band, SearchState& state,
                               std::FILE* out, std::FILE* component_file) {
    auto sq = [](double x) { return x * x; };
    const std::span<const double> time = input.points.times();
    const std::span<double> amplitude = input.points.values();
    const auto n = static_cast<int>(time.size());
    const std::int32_t n_trials = input.parameters.n_trials;
    auto stats = [&](double& ave, double& sd) {
        double sum = 0.0;
        double sum_sq = 0.0;
        for (int i = 0; i < n; ++i) {
            sum += amplitude[i];
            sum_sq += sq(amplitude[i]);
        }
        ave = sum / static_cast<double>(n);
        double v = sum_sq / static_cast<double>(n) - sq(ave);
        // Rounding can bring the variance of nearly constant values just below zero, where the
        // square root would be NaN.
        sd = v < 0.0 ? 0.0 : std::sqrt(v);
    };
    double ave = 0.0;
    double sd = 0.0;
    stats(ave, sd);
    std::fprintf(out, "\n ave=%12.4g  sd=%12.4g", ave, sd);
    double best_error = 1e53;
    // A sine's amplitude is about 1.414 times its deviation, so twice the deviation leaves room
    // above it.
    double amp_ceiling = 2.0 * sd;
    const double f_low = band.centre - band.half_width;
    const double f_high = band.centre + band.half_width;
    Component& best = state.best;
    Generator& g = state.generator;
    std::fprintf(out, "\n\n  Trial     Error      Amplitude   Freq(Hz)   Phase(rad) \n");
    for (std::int64_t index = 1; index <= n_trials; index += input.dr) {
        Component trial;
        // These three numbers are drawn even when the narrow trial below replaces them; skipping
        // them would shift every later draw.
        trial.amp = next_uniform(g) * amp_ceiling;
        trial.omega = ((f_high - f_low) * next_uniform(g) + f_low) * two_pi;
        trial.phase = ((1.0 - 0.0) * next_uniform(g) + 0.0) * two_pi;
        // With 1000 trials, those numbered above 333 stay near the best.
        if (index > static_cast<std::int32_t>(n_trials * 0.3333333333333333)) {
            trial.amp = (next_uniform(g) * 0.1 + 0.95) * best.amp;
            trial.omega = (next_uniform(g) * 0.04 + 0.98) * best.omega;
            // The added turn lets a phase near zero still vary, and to either side.
            trial.phase = (next_uniform(g) * 0.08 + 0.96) * (best.phase + two_pi);
        }
        if (trial.phase > two_pi) trial.phase -= two_pi;
        // With no amplitude, the first error is that of the record itself, which later trials must
        // beat.
        if (index == 1) trial.amp = 0.0;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            sum += sq(amplitude[i] - std::sin(time[i] * trial.omega - trial.phase) * trial.amp);
        }
        double error = std::sqrt(sum);
        if (error < best_error) {
            best = trial;
            std::fprintf(out, "\n %6ld  %13.4e  %9.4f %9.4f %9.4f", static_cast<long>(index), error,
                         trial.amp, trial.omega / two_pi, trial.phase);
            best_error = error;
        }
    }
    for (int i = 0; i < n; ++i) {
        amplitude[i] = amplitude[i] - std::sin(time[i] * best.omega - best.phase) * best.amp;
    }
    stats(ave, sd);
    std::fprintf(out, "\n %12.4g %12.4g", ave, sd);
    write_component(component_file, best);
}

}  // namespace wavetrak::testing
