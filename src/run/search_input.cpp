/*
 * Fills a SearchInput from the two input files and reports what looks wrong with the figures. The
 * control path is read_search_input: parameters first, then points, then derive_sampling, which
 * needs both f_max and the times, and last check_sampling, which takes its Nyquist frequency from
 * the derived rate. Only a read error makes the result false; the findings of check_sampling are
 * printed and change neither the input nor the result.
 */
#include "run/search_input.h"

#include <cmath>
#include <string>

#include "formats/parameter_file.h"
#include "formats/point_check.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"

namespace wavetrak {

// A quotient that is not finite is caught before the upper limit, so f_max = 0 gives 1 and not 10.
// Otherwise the fraction is dropped: 100 Hz with f_max = 2 gives 100 / 32 = 3.125, so 3.
std::int32_t trial_step(double sample_rate, double f_max) {
    double quotient = sample_rate / (f_max * 16.0);
    if (!std::isfinite(quotient) || quotient < 2.0) return 1;
    if (quotient > 10.0) return 10;
    return static_cast<std::int32_t>(quotient);
}

void derive_sampling(SearchInput& input, std::FILE* transcript) {
    const std::span<const double> times = input.points.times();
    const auto n = static_cast<int>(times.size());
    // An empty record's first and last times are taken as 0, which makes its rate minus
    // infinity (one point's is not a number), as the program has always printed them.
    const double first = n > 0 ? times[0] : 0.0;
    const double last = n > 0 ? times[n - 1] : 0.0;
    // The mean step over n - 1 intervals: 1001 points from 0 to 10 s give 0.01 s and a rate of
    // 100. Times between the first and the last have no influence.
    input.sample_rate = 1.0 / ((last - first) / static_cast<double>(n - 1));
    input.dr = trial_step(input.sample_rate, input.parameters.f_max);
    std::fprintf(transcript, "\n sample rate = %10.4g  dr= %ld \n", input.sample_rate,
                 static_cast<long>(input.dr));
}

void check_sampling(const SearchInput& input, const Diagnostics& diagnostics,
                    const char* parameter_file, std::FILE* time_history,
                    const char* time_history_file) {
    const std::span<const double> times = input.points.times();
    const std::span<const double> values = input.points.values();
    const auto n = static_cast<int>(times.size());
    const PointCheck check = check_points(times, values);
    const std::string value = value_text(check, times, values);
    if (!value.empty()) {
        // Point numbers here count from 1, with 0 for none found; a value that is not finite is
        // named ahead of one that overflows.
        const int point =
            check.first_not_finite > 0 ? check.first_not_finite : check.first_overflowing;
        std::fprintf(diagnostics.file, "%s: %s: ", diagnostics.program, time_history_file);
        if (time_history != nullptr) {
            std::fprintf(diagnostics.file, "line %ld: ", line_of_point(time_history, point));
        }
        std::fprintf(diagnostics.file,
                     "%s: the mean, the deviation and every trial's error are not numbers\n",
                     value.c_str());
    }
    // Unlike the finding above, this one and the next end the checks, because the band tests below
    // need a meaningful rate.
    if (n < 2) {
        std::fprintf(diagnostics.file, "%s: %s: %s\n", diagnostics.program, time_history_file,
                     too_few_points_text(n).c_str());
        return;
    }
    if (check.unordered > 0) {
        std::fprintf(diagnostics.file, "%s: %s: %s: the sample rate means nothing\n",
                     diagnostics.program, time_history_file, unordered_text(check, times).c_str());
        return;
    }
    // Bands that cannot hold a frequency of this record, a few named and the rest counted.
    const double nyquist = input.sample_rate / 2.0;
    constexpr int named = 10;
    int odd = 0;
    for (int k = 1; k <= input.parameters.n_cases(); ++k) {
        const Band& band = input.parameters.bands[static_cast<std::size_t>(k - 1)];
        char problem[160] = "";
        // Written as a negated comparison so that a half-width that is not a number is reported
        // too. The tests form a chain, so a band gets its first problem only.
        if (!(band.half_width > 0.0)) {
            std::snprintf(problem, sizeof problem, "its half-width is not positive");
        } else if (!(band.low() > 0.0)) {
            std::snprintf(problem, sizeof problem, "it reaches 0 Hz or below");
        } else if (std::isfinite(nyquist) && band.high() > nyquist) {
            std::snprintf(problem, sizeof problem,
                          "it reaches beyond %.7g Hz, the Nyquist frequency of %s", nyquist,
                          time_history_file);
        }
        if (problem[0] == '\0') continue;
        // The count goes on past the named ones: 13 odd bands print 10 lines, then "3 more".
        if (odd++ < named) {
            std::fprintf(diagnostics.file, "%s: %s: band %d (%.7g +- %.7g Hz): %s\n",
                         diagnostics.program, parameter_file, k, band.centre, band.half_width,
                         problem);
        }
    }
    if (odd > named) {
        std::fprintf(diagnostics.file, "%s: %s: %d more bands like these\n", diagnostics.program,
                     parameter_file, odd - named);
    }
}

bool read_search_input(const RunFile& parameters, const RunFile& time_history,
                       const RunSettings& settings, SearchInput& input, JobRunner run_jobs) {
    const Diagnostics& diagnostics = settings.diagnostics;
    input.parameters =
        read_parameters(parameters.get(), parameters.name(), settings.transcript, diagnostics);
    // Tested before the points are read, so a failed parameter file ends the run of steps early,
    // with `input` only partly filled.
    if (report_read_error(diagnostics, parameters.get(), parameters.name())) return false;
    const int n = read_point_pairs(time_history.get(), time_history.name(), diagnostics,
                                   input.points, run_jobs);
    if (report_read_error(diagnostics, time_history.get(), time_history.name())) return false;
    // Ends without a newline; the text derive_sampling prints next begins with one.
    std::fprintf(settings.transcript, "\n number of input file points = %ld", static_cast<long>(n));
    derive_sampling(input, settings.transcript);
    check_sampling(input, diagnostics, parameters.name(), time_history.get(), time_history.name());
    return true;
}

}  // namespace wavetrak
