#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/parameter_file.h"
#include "formats/sigma_file.h"

namespace wavetrak {

// The version every companion reports: the project's, from CMake.
inline constexpr const char* project_version = WAVETRAK_VERSION;

// The status of a companion whose results are written but whose fit stopped short of its
// minimum (the iteration limit): they are where it stopped.
inline constexpr int unconverged_status = 3;

// The number of single-character edits (insertions, deletions, substitutions, and swaps of two
// neighbours) that turn `a` into `b`.
inline std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// For an option the program does not know: " (did you mean --decay for --decya?)" naming the
// nearest of its long options, where one lies within two edits (a third of the name's length at
// most); empty otherwise.
inline std::string closest_option_hint(const CLI::App& app, int argc, char** argv) {
    std::string hint;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.rfind("--", 0) != 0 || word.size() < 4) continue;
        word = word.substr(0, word.find('='));
        std::size_t best = 3;
        std::string nearest;
        for (const CLI::Option* option : app.get_options()) {
            for (const std::string& name : option->get_lnames()) {
                const std::string candidate = "--" + name;
                if (candidate == word) {
                    nearest.clear();
                    best = 0;
                    break;
                }
                const std::size_t distance = edit_distance(word, candidate);
                if (distance < best && 3 * distance <= candidate.size()) {
                    best = distance;
                    nearest = candidate;
                }
            }
            if (best == 0) break;
        }
        if (!nearest.empty())
            hint.append(" (did you mean ")
                .append(nearest)
                .append(" for ")
                .append(word)
                .append("?)");
    }
    return hint;
}

// Parses the command line by the usual conventions: -h/--help and --version print to standard
// output and end with status 0; a usage error prints a line and a pointer to --help on
// standard error and ends with status 2. Returns the exit status when the program should end
// now, nothing when it should go on.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A check's own words already name the option: "--every: --every takes ..." loses the
        // first name.
        std::string message = e.what();
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
            message += closest_option_hint(app, argc, argv);
        }
        const std::size_t colon = message.find(": ");
        if (colon != std::string::npos && colon > 0 &&
            message.compare(colon + 2, colon + 1, message.substr(0, colon) + " ") == 0) {
            message.erase(0, colon + 2);
        }
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", app.get_name().c_str(),
                     message.c_str(), app.get_name().c_str());
        return 2;
    }
    return std::nullopt;
}

// A check of a frequency option that says what it takes in words (CLI11 checks the text
// before it converts it): above 0 Hz, or with `zero_allowed` 0 Hz or more.
inline CLI::Validator frequency_check(const std::string& option, bool zero_allowed) {
    auto check = [option, zero_allowed](const std::string& text) -> std::string {
        char* end = nullptr;
        const double f = std::strtod(text.c_str(), &end);
        const bool fits = zero_allowed ? f >= 0.0 : f > 0.0;
        if (end != text.c_str() && *end == '\0' && fits && std::isfinite(f)) return {};
        return option + " takes a frequency " + (zero_allowed ? "of 0 Hz or more" : "above 0 Hz") +
               ", not " + text;
    };
    return {check, "", ""};
}

// A check of a whole-number option that says what it takes in words: from `least` to `most`.
inline CLI::Validator whole_number_check(const std::string& option, long least,
                                         long most = 2147483647L) {
    auto check = [option, least, most](const std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long k = std::strtol(text.c_str(), &end, 10);
        if (end != text.c_str() && *end == '\0' && errno == 0 && k >= least && k <= most) {
            return {};
        }
        return option + " takes a whole number " +
               (most == 2147483647L
                    ? "of " + std::to_string(least) + " or more"
                    : "from " + std::to_string(least) + " to " + std::to_string(most)) +
               ", not " + text;
    };
    return {check, "", ""};
}

// A check of a number option in words: above 0, or with `zero_allowed` 0 or more; `what` names
// the quantity ("a duration in seconds").
inline CLI::Validator positive_check(const std::string& option, const std::string& what,
                                     bool zero_allowed = false) {
    auto check = [option, what, zero_allowed](const std::string& text) -> std::string {
        char* end = nullptr;
        const double x = std::strtod(text.c_str(), &end);
        const bool fits = zero_allowed ? x >= 0.0 : x > 0.0;
        if (end != text.c_str() && *end == '\0' && fits && std::isfinite(x)) return {};
        return option + " takes " + what + (zero_allowed ? " of 0 or more" : " above 0") +
               ", not " + text;
    };
    return {check, "", ""};
}

// A number as %g prints it, for messages.
inline std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A check of --fap: a probability above 0 and below 1.
inline CLI::Validator probability_check(const std::string& option) {
    auto check = [option](const std::string& text) -> std::string {
        char* end = nullptr;
        const double p = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && p > 0.0 && p < 1.0) return {};
        return option + " takes a probability above 0 and below 1, not " + text;
    };
    return {check, "", ""};
}

// --fap P, the false-alarm probability at which a line counts as significant.
inline void add_fap_option(CLI::App& app, double& level) {
    app.add_option("--fap", level,
                   "a line is significant when its false-alarm probability over the frequencies "
                   "searched is at most P and its S/N at least 4 (default 0.01)")
        ->option_text("P")
        ->check(probability_check("--fap"));
}

// --max-iterations N, the iterations allowed to a joint fit (`what` says which and what then).
inline void add_max_iterations_option(CLI::App& app, int& iterations, const std::string& what) {
    app.add_option("--max-iterations", iterations, what)
        ->option_text("N")
        ->check(whole_number_check("--max-iterations", 1, 100000));
}

// The check of --propose K|auto: a whole number of peaks from 1 to the program's band limit, or
// auto.
inline CLI::Validator peak_count_check() {
    auto check = [](const std::string& text) -> std::string {
        if (text == "auto") return {};
        char* end = nullptr;
        errno = 0;
        const long k = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0' || errno != 0 || k < 1 || k > max_cases) {
            return "--propose takes a whole number of peaks from 1 to " +
                   std::to_string(max_cases) + ", or auto, not " + text;
        }
        return {};
    };
    return {check, "", ""};
}

// The --time-unit option of every companion.
// How frequencies are named for times in `time_unit`.
inline std::string frequency_unit(const std::string& time_unit) {
    return time_unit == "s" ? "Hz" : "cycles/" + time_unit;
}

inline void add_time_unit_option(CLI::App& app, std::string& time_unit) {
    app.add_option("--time-unit", time_unit,
                   "the unit of b.in's times, for the text: frequencies in cycles per WORD "
                   "(default s: Hz)")
        ->option_text("WORD");
}

// Where `dir` holds the points' sigmas but `what` weighs every point alike: said on standard
// error, so that the answer is not taken for a weighted one.
inline void say_sigmas_left_out(const char* program, const std::filesystem::path& dir,
                                const char* what) {
    std::error_code missing;
    if (!std::filesystem::exists(dir / sigma_file_name, missing)) return;
    std::fprintf(stderr,
                 "%s: %s is left out: %s weighs every point alike (the refinement, the spectrum, "
                 "the proposals and the track of one record weigh by it)\n",
                 program, (dir / sigma_file_name).c_str(), what);
}

// Each channel's folder once, for --channels: a folder given twice would count its channel
// twice. The failure names it and both places where it is given.
inline Status check_distinct_folders(const std::vector<std::filesystem::path>& dirs) {
    for (std::size_t c = 1; c < dirs.size(); ++c) {
        for (std::size_t d = 0; d < c; ++d) {
            std::error_code code;
            if (dirs[c] != dirs[d] && !std::filesystem::equivalent(dirs[c], dirs[d], code))
                continue;
            return Failure{dirs[c].string() + ": given twice to --channels (as channels " +
                           std::to_string(d + 1) + " and " + std::to_string(c + 1) +
                           "): a channel counts once; give each folder once"};
        }
    }
    return {};
}

// --channels with one folder: a usage error (status 2) naming the command for one record,
// `command` followed by the folder.
inline int refuse_one_channel(const char* program, const std::string& command,
                              const std::string& folder) {
    std::fprintf(stderr,
                 "%s: --channels takes two record folders or more (the reference first); for "
                 "one, run %s %s\nRun '%s --help' for usage.\n",
                 program, command.c_str(), folder.c_str(), program);
    return 2;
}

// A failure of a companion program: its name and the message on standard error; status 1.
inline int report_failure(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

// Runs a companion's body and turns what it throws (memory exhausted, a file system error) into
// a failure with its message, instead of an abort.
template <class Body>
int run_guarded(const char* program, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        return report_failure(program, e.what());
    } catch (...) {
        return report_failure(program, "unexpected failure");
    }
}

}  // namespace wavetrak
