#include "formats/parameter_file.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "formats/numeric_reader.h"
#include "formats/read_diagnostics.h"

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

// The count read from `start` to where the file now stands, as written, when it is more than a
// 32-bit count holds (the reader then keeps the largest it can); empty otherwise. The file is
// left where it was.
std::string count_beyond_range(std::FILE* file, long start) {
    const long end = std::ftell(file);
    if (start < 0 || end <= start || end - start > 4096) return {};
    std::string text(static_cast<std::size_t>(end - start), '\0');
    std::fseek(file, start, SEEK_SET);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fseek(file, end, SEEK_SET);
    std::size_t first = text.find_first_not_of(" \t\n\v\f\r+0");
    if (first == std::string::npos || text[first] < '0' || text[first] > '9') return {};
    const std::size_t last = text.find_first_not_of("0123456789", first);
    const std::string digits = text.substr(first, last == std::string::npos ? last : last - first);
    const std::string largest = std::to_string(std::numeric_limits<std::int32_t>::max());
    return digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)
               ? digits
               : std::string();
}

constexpr const char* trials_question = "\n\n Enter the number of trials per frequency. \n";
constexpr const char* cases_question = "\n\n Enter the number of frequencies. \n";

void ask(std::FILE* transcript, const char* text) {
    if (transcript != nullptr) std::fputs(text, transcript);
}

}  // namespace

void print_parameter_questions(std::FILE* transcript, int n_cases) {
    ask(transcript, trials_question);
    ask(transcript, cases_question);
    for (int k = 1; k <= n_cases; ++k) ask(transcript, "\n");
}

Parameters read_parameters(std::FILE* file, const char* file_name, std::FILE* transcript,
                           const Diagnostics& diagnostics) {
    Parameters counts;
    ask(transcript, trials_question);
    const long count_start = std::ftell(file);
    int trials_read = read_numbers(file, counts.n_trials);
    if (trials_read != 1) {
        report_at_text(diagnostics, file, file_name,
                       "the number of trials per frequency cannot be read from", "");
    } else if (integer_runs_on(file)) {
        report_at_text(diagnostics, file, file_name,
                       "the number of trials per frequency must be a whole number, but runs on "
                       "into",
                       "");
    } else if (counts.n_trials == std::numeric_limits<std::int32_t>::max()) {
        if (const std::string asked = count_beyond_range(file, count_start); !asked.empty()) {
            std::fprintf(diagnostics.file,
                         "%s: %s: %s trials per frequency is more than the program counts; %ld "
                         "are run instead\n",
                         diagnostics.program, file_name, asked.c_str(),
                         static_cast<long>(counts.n_trials));
        }
    } else if (counts.n_trials <= 0) {
        std::fprintf(diagnostics.file,
                     "%s: %s: the number of trials per frequency is %ld: no trial runs, so every "
                     "band repeats the component before it (0 0 0 at first)\n",
                     diagnostics.program, file_name, static_cast<long>(counts.n_trials));
    }

    ask(transcript, cases_question);
    std::int32_t n_cases = 0;
    if (read_numbers(file, n_cases) != 1) {
        report_at_text(diagnostics, file, file_name,
                       "the number of frequencies cannot be read from", ", so no case is fitted");
    }
    if (n_cases > max_cases) {
        std::fprintf(diagnostics.file,
                     "%s: %s: %ld frequency cases asked for; only the first %d are read and "
                     "fitted\n",
                     diagnostics.program, file_name, static_cast<long>(n_cases), max_cases);
        n_cases = max_cases;
    }
    counts.bands.reserve(static_cast<std::size_t>(std::max(n_cases, 0)));

    // A pair cut short keeps the values of the previous pair, so both survive the loop.
    double centre = 0.0;
    double half_width = 0.0;
    double* const pair[] = {&centre, &half_width};
    counts.f_max = 0.0;
    bool cut_short = false;
    for (int k = 1; k <= n_cases; ++k) {
        int got = read_numbers(file, pair);
        if (got != 2 && !cut_short) {
            // Every later read stops at the same text: the bands from here on repeat.
            cut_short = true;
            char before[64];
            char after[160];
            std::snprintf(before, sizeof before, "band %d cannot be read in full from", k);
            std::snprintf(after, sizeof after,
                          "; bands %d to %ld take the values read last, %.7g +- %.7g Hz", k,
                          static_cast<long>(n_cases), centre, half_width);
            report_at_text(diagnostics, file, file_name, before, after);
        }
        counts.bands.push_back({centre, half_width});
        if (centre > counts.f_max) counts.f_max = centre;
        ask(transcript, "\n");
    }
    if (!cut_short && n_cases > 0 && !std::ferror(file) && text_remains(file)) {
        report_at_text(diagnostics, file, file_name, "nothing is read after the last band:", "");
    }
    return counts;
}

}  // namespace wavetrak
