#include "run/input_files.h"

#include <cmath>

#include "run/numeric_reader.h"
#include "run/read_diagnostics.h"

namespace wavetrak {

namespace {

// Whether the number just read runs straight into text that cannot belong to it, as "300.0"
// does after an integer read: the next byte follows the number's last digit directly. Only
// looked at where the next byte is a point or an exponent mark.
bool integer_runs_on(std::FILE* file) {
    int next = getc_unlocked(file);
    if (next == EOF) return false;
    ungetc(next, file);
    if (next != '.' && next != 'e' && next != 'E') return false;
    long offset = std::ftell(file);
    if (offset <= 0) return false;
    std::fseek(file, offset - 1, SEEK_SET);
    int previous = getc_unlocked(file);
    std::fseek(file, offset, SEEK_SET);
    return previous >= '0' && previous <= '9';
}

}  // namespace

void read_parameters(RunState& state, std::FILE* file, const char* file_name) {
    std::fputs("\n\n Enter the number of trials per frequency. \n", state.transcript);
    int trials_read = read_numbers(file, state.n_trials);
    if (trials_read != 1) {
        report_at_text(state.diagnostics, file, file_name,
                       "the number of trials per frequency cannot be read from", "");
    } else if (integer_runs_on(file)) {
        report_at_text(state.diagnostics, file, file_name,
                       "the number of trials per frequency must be a whole number, but runs on "
                       "into",
                       "");
    } else if (state.n_trials <= 0) {
        std::fprintf(state.diagnostics,
                     "b_wavetrak: %s: the number of trials per frequency is %ld: no trial runs, "
                     "so every band repeats the component before it (0 0 0 at first)\n",
                     file_name, static_cast<long>(state.n_trials));
    }

    std::fputs("\n\n Enter the number of frequencies. \n", state.transcript);
    state.n_cases = 0;
    if (read_numbers(file, state.n_cases) != 1) {
        report_at_text(state.diagnostics, file, file_name,
                       "the number of frequencies cannot be read from", ", so no case is fitted");
    }
    if (state.n_cases > max_cases) {
        std::fprintf(state.diagnostics,
                     "b_wavetrak: %s: %ld frequency cases asked for; only the first %d are read "
                     "and fitted\n",
                     file_name, static_cast<long>(state.n_cases), max_cases);
        state.n_cases = max_cases;
    }

    // A pair cut short keeps the values of the previous pair, so both survive the loop.
    double centre = 0.0;
    double half_width = 0.0;
    double* const pair[] = {&centre, &half_width};
    state.f_max = 0.0;
    bool cut_short = false;
    for (int k = 1; k <= state.n_cases; ++k) {
        int got = read_numbers(file, pair);
        if (got != 2 && !cut_short) {
            // Every later read stops at the same text: the bands from here on repeat.
            cut_short = true;
            char before[64];
            char after[160];
            std::snprintf(before, sizeof before, "band %d cannot be read in full from", k);
            std::snprintf(after, sizeof after,
                          "; bands %d to %ld take the values read last, %.7g +- %.7g Hz", k,
                          static_cast<long>(state.n_cases), centre, half_width);
            report_at_text(state.diagnostics, file, file_name, before, after);
        }
        state.band_low[k] = centre - half_width;
        state.band_high[k] = centre + half_width;
        if (centre > state.f_max) state.f_max = centre;
        std::fputs("\n", state.transcript);
    }
    if (!cut_short && state.n_cases > 0 && !std::ferror(file) && text_remains(file)) {
        report_at_text(state.diagnostics, file, file_name, "nothing is read after the last band:",
                       "");
    }
}

int read_point_pairs(std::FILE* file, const char* file_name, std::FILE* diagnostics,
                     std::span<double, point_slots> times, std::span<double, point_slots> values) {
    int i = 1;
    int result = 0;
    for (;;) {
        // Cleared first, so a last line holding only a time gives the value 0.0.
        times[i] = 0.0;
        values[i] = 0.0;
        double* const point[] = {&times[i], &values[i]};
        result = read_numbers(file, point);
        if (result == 0 || result == end_of_input) break;
        ++i;
        if (i == point_slots) break;
    }
    // A loop that ended on the end of the file (end_of_input) has only white space left, about
    // which nothing is said.
    report_loop_end(diagnostics, file, file_name, i - 1, max_points, "points");
    return i - 1;
}

bool read_time_history(RunState& state, std::FILE* file, const char* file_name) {
    state.n_points =
        read_point_pairs(file, file_name, state.diagnostics, state.time, state.amplitude);
    if (report_read_error(state.diagnostics, file, file_name)) return false;
    std::fprintf(state.transcript, "\n number of input file points = %ld",
                 static_cast<long>(state.n_points));
    return true;
}

std::int32_t trial_step(double sample_rate, double f_max) {
    double quotient = sample_rate / (f_max * 16.0);
    if (!std::isfinite(quotient) || quotient < 2.0) return 1;
    if (quotient > 10.0) return 10;
    return static_cast<std::int32_t>(quotient);
}

void derive_sampling(RunState& state) {
    int n = state.n_points;
    state.sample_rate = 1.0 / ((state.time[n] - state.time[1]) / static_cast<double>(n - 1));
    state.dr = trial_step(state.sample_rate, state.f_max);
    std::fprintf(state.transcript, "\n sample rate = %10.4g  dr= %ld \n", state.sample_rate,
                 static_cast<long>(state.dr));
}

void check_sampling(const RunState& state, const char* parameter_file, const char* time_history_file) {
    const int n = state.n_points;
    if (n < 2) {
        std::fprintf(state.diagnostics,
                     "b_wavetrak: %s: %d point%s: the sample rate needs at least 2 points, at "
                     "increasing times\n",
                     time_history_file, n, n == 1 ? "" : "s");
        return;
    }
    int out_of_order = 0;
    int first = 0;
    for (int i = 2; i <= n; ++i) {
        if (!(state.time[i] > state.time[i - 1])) {
            if (out_of_order++ == 0) first = i;
        }
    }
    if (out_of_order > 0) {
        std::fprintf(state.diagnostics,
                     "b_wavetrak: %s: the times must increase, but point %d (time %.7g) does not "
                     "come after point %d (time %.7g), and %d point%s out of order in all: the "
                     "sample rate means nothing\n",
                     time_history_file, first, state.time[first], first - 1, state.time[first - 1],
                     out_of_order, out_of_order == 1 ? "" : "s");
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
        if (!(half_width > 0.0)) {
            std::snprintf(problem, sizeof problem, "its half-width is not positive");
        } else if (!(state.band_low[k] > 0.0)) {
            std::snprintf(problem, sizeof problem, "it reaches 0 Hz or below");
        } else if (std::isfinite(nyquist) && state.band_high[k] > nyquist) {
            std::snprintf(problem, sizeof problem,
                          "it reaches beyond %.7g Hz, the Nyquist frequency of %s", nyquist,
                          time_history_file);
        }
        if (problem[0] == '\0') continue;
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
    check_sampling(state, parameters.name, time_history.name);
    return true;
}

}  // namespace wavetrak
