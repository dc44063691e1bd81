/*
 * Loads the run's two inputs into the shared RunState and works out how densely the record is
 * sampled. read_inputs sets the order: the parameters come first because the trial step needs
 * f_max, then the points, then the derived rate, and last the checks that compare the bands with
 * that rate. The point and band tables are used from index 1. A read error ends the sequence,
 * whereas check_sampling only reports, so a doubtful record or band still goes on to the search.
 */
#include "run/input_files.h"

#include <cmath>
#include <string>

#include "formats/parameter_file.h"
#include "formats/point_check.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"

namespace wavetrak {

void read_parameters(RunState& state, std::FILE* file, const char* file_name) {
    // The counts start from the state's present values, and what the reader leaves in them is
    // copied back even after a read error, which read_inputs tests for only afterwards.
    ParameterCounts counts{state.n_trials, state.n_cases, state.f_max};
    read_parameters(file, file_name, state.transcript, state.diagnostics, counts, state.band_low,
                    state.band_high);
    state.n_trials = counts.n_trials;
    state.n_cases = counts.n_cases;
    state.f_max = counts.f_max;
}

bool read_time_history(RunState& state, std::FILE* file, const char* file_name) {
    state.n_points =
        read_point_pairs(file, file_name, state.diagnostics, state.time, state.amplitude);
    // Tested before the count is printed, so a failed read leaves no point count on the
    // transcript, though n_points is already set.
    if (report_read_error(state.diagnostics, file, file_name)) return false;
    std::fprintf(state.transcript, "\n number of input file points = %ld",
                 static_cast<long>(state.n_points));
    return true;
}

std::int32_t trial_step(double sample_rate, double f_max) {
    double quotient = sample_rate / (f_max * 16.0);
    // A NaN would pass both range comparisons and reach the integer conversion, which is undefined
    // for it. An infinite quotient, as from an f_max of 0, gives 1 and not the upper limit of 10.
    // Otherwise the fraction is dropped: 1000 Hz with f_max 10 gives 6.25, so 6.
    if (!std::isfinite(quotient) || quotient < 2.0) return 1;
    if (quotient > 10.0) return 10;
    return static_cast<std::int32_t>(quotient);
}

void derive_sampling(RunState& state) {
    int n = state.n_points;
    // n points span n - 1 intervals: 1001 points from 0 to 10 s give 100 Hz. A single point at a
    // finite time gives 0/0, a NaN that trial_step turns into a step of 1.
    state.sample_rate = 1.0 / ((state.time[n] - state.time[1]) / static_cast<double>(n - 1));
    state.dr = trial_step(state.sample_rate, state.f_max);
    std::fprintf(state.transcript, "\n sample rate = %10.4g  dr= %ld \n", state.sample_rate,
                 static_cast<long>(state.dr));
}

void check_sampling(const RunState& state, const char* parameter_file, std::FILE* time_history,
                    const char* time_history_file) {
    const int n = state.n_points;
    const auto points = static_cast<std::size_t>(n);
    const std::span<const double> times = std::span<const double>(state.time).subspan(1, points);
    const PointCheck check =
        check_points(times, std::span<const double>(state.amplitude).subspan(1, points));
    const std::string value =
        value_text(check, times, std::span<const double>(state.amplitude).subspan(1, points));
    if (!value.empty()) {
        // A value that is not finite is named ahead of one that overflows; 0 stands for none
        // found.
        const int point =
            check.first_not_finite > 0 ? check.first_not_finite : check.first_overflowing;
        std::fprintf(state.diagnostics,
                     "b_wavetrak: %s: line %ld: %s: the mean, the deviation and every trial's "
                     "error are not numbers\n",
                     time_history_file, line_of_point(time_history, point), value.c_str());
    }
    // Without two points, or with times out of order, there is no meaningful rate to hold the
    // bands against, so both cases return before the band checks.
    if (n < 2) {
        std::fprintf(state.diagnostics, "b_wavetrak: %s: %s\n", time_history_file,
                     too_few_points_text(n).c_str());
        return;
    }
    if (check.unordered > 0) {
        std::fprintf(state.diagnostics, "b_wavetrak: %s: %s: the sample rate means nothing\n",
                     time_history_file, unordered_text(check, times).c_str());
        return;
    }
    // Bands that cannot hold a frequency of this record, a few named and the rest counted.
    const double nyquist = state.sample_rate / 2.0;
    constexpr int named = 10;
    int odd = 0;
    for (int k = 1; k <= state.n_cases; ++k) {
        double centre = (state.band_low[k] + state.band_high[k]) / 2.0;
        double half_width = (state.band_high[k] - state.band_low[k]) / 2.0;
        char problem[160] = "";
        // Written as a negated comparison so that a NaN half-width is caught too. Only the first
        // problem that applies is kept for a band.
        if (!(half_width > 0.0)) {
            std::snprintf(problem, sizeof problem, "its half-width is not positive");
        } else if (!(state.band_low[k] > 0.0)) {
            // With a rate of 100 Hz the limit is 50 Hz, so a band from 40 to 60 is reported as 50
            // +- 10. A limit that is not finite skips this test.
            std::snprintf(problem, sizeof problem, "it reaches 0 Hz or below");
        } else if (std::isfinite(nyquist) && state.band_high[k] > nyquist) {
            std::snprintf(problem, sizeof problem,
                          "it reaches beyond %.7g Hz, the Nyquist frequency of %s", nyquist,
                          time_history_file);
        }
        if (problem[0] == '\0') continue;
        // The count goes up for unprinted bands as well: 13 odd bands give ten lines and then "3
        // more".
        if (odd++ < named) {
            std::fprintf(state.diagnostics, "b_wavetrak: %s: band %d (%.7g +- %.7g Hz): %s\n",
                         parameter_file, k, centre, half_width, problem);
        }
    }
    if (odd > named) {
        std::fprintf(state.diagnostics, "b_wavetrak: %s: %d more bands like these\n",
                     parameter_file, odd - named);
    }
}

bool read_inputs(RunState& state, const FileSlot& parameters, const FileSlot& time_history) {
    read_parameters(state, parameters.file, parameters.name);
    if (report_read_error(state.diagnostics, parameters.file, parameters.name)) return false;
    if (!read_time_history(state, time_history.file, time_history.name)) return false;
    derive_sampling(state);
    check_sampling(state, parameters.name, time_history.file, time_history.name);
    return true;
}

}  // namespace wavetrak
