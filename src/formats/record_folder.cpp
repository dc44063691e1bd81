/*
 * Turns points and bands into text and keeps the files of a record's folder. The text is built
 * whole in memory first, then handed to replace_file_with, and the first failure ends a write with
 * its reason. Clearing works from the same fixed list of names that derived_files looks up, so the
 * input files and the channel name, which are not in it, survive. Reading the channel name reports
 * no failure: whatever goes wrong gives an empty string.
 */
#include "formats/record_folder.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "formats/replacing_file.h"

namespace wavetrak {
namespace {

// to_chars without a precision picks the shortest text that reads back as the same double, fixed
// or exponent form: 0.1 gives "0.1", 100000 gives "1e+05". The longest takes 24 characters, so 32
// are enough; on an error nothing is appended.
void append_shortest(std::string& text, double value) {
    char buffer[32];
    auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, status == std::errc() ? end : buffer);
}

}  // namespace

// Runs over the indices of `times`, so `values` must be at least as long.
std::string point_pairs_text(std::span<const double> times, std::span<const double> values) {
    std::string text;
    // A guess at the row length to spare reallocations, not a limit: a row can reach 50
    // characters, and the string then grows.
    text.reserve(times.size() * 40);
    for (std::size_t i = 0; i < times.size(); ++i) {
        append_shortest(text, times[i]);
        text += ' ';
        append_shortest(text, values[i]);
        text += '\n';
    }
    return text;
}

std::string parameter_text(int trials, std::span<const Band> bands, bool shortest) {
    std::string text = std::to_string(trials) + "\n" + std::to_string(bands.size()) + "\n";
    for (const Band& band : bands) {
        if (shortest) {
            append_shortest(text, band.centre);
            text += ' ';
            append_shortest(text, band.half_width);
            text += '\n';
            continue;
        }
        // A %.7g number takes at most 14 characters, so a line needs 30 at most.
        char line[64];
        std::snprintf(line, sizeof line, "%.7g %.7g\n", band.centre, band.half_width);
        text += line;
    }
    return text;
}

Status write_record_folder(const std::filesystem::path& dir, std::span<const double> times,
                           std::span<const double> values, int trials, std::span<const Band> bands,
                           bool shortest_bands) {
    std::error_code made;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(dir, made);
    if (made) return Failure{dir.string() + ": cannot make the folder: " + made.message()};
    const std::string pairs = point_pairs_text(times, values);
    // Failing at a.in leaves the new b.in in place.
    if (Status done = replace_file_with(dir / "b.in", pairs); !done) return done;
    if (Status done = replace_file_with(dir / "a.in", pairs); !done) return done;
    // Without bands, a wavetrak.in already in the folder stays as it is.
    if (bands.empty()) return {};
    return replace_file_with(dir / "wavetrak.in", parameter_text(trials, bands, shortest_bands));
}

std::vector<std::string> derived_files(const std::filesystem::path& dir) {
    static const char* const names[] = {"b.out",
                                        "synth.out",
                                        "error.out",
                                        "refined.csv",
                                        "spectrum.out",
                                        "refined_synth.out",
                                        "refined_error.out",
                                        "refined_unconverged.csv",
                                        "refined_unconverged_synth.out",
                                        "refined_unconverged_error.out",
                                        "modes.csv",
                                        "mac.csv",
                                        "modes_unconverged.csv",
                                        "mac_unconverged.csv",
                                        "fit.png",
                                        "fit.svg",
                                        "modes.png",
                                        "modes.svg",
                                        "stabilisation.csv",
                                        "stabilisation_spectrum.csv",
                                        "stabilisation.png",
                                        "stabilisation.svg"};
    std::vector<std::string> found;
    for (const char* name : names) {
        std::error_code code;
        // With an error code exists does not throw; a file whose state cannot be read counts as
        // absent.
        if (std::filesystem::exists(dir / name, code)) found.emplace_back(name);
    }
    return found;
}

Status remove_derived_files(const std::filesystem::path& dir) {
    // Stops at the first file that fails; those before it are already gone.
    for (const std::string& name : derived_files(dir)) {
        std::error_code code;
        std::filesystem::remove(dir / name, code);
        if (code) return Failure{(dir / name).string() + ": cannot be removed: " + code.message()};
    }
    return {};
}

Status write_channel_name(const std::filesystem::path& dir, const std::string& name) {
    if (!name.empty()) return replace_file_with(dir / channel_name_file, name + "\n");
    std::error_code code;
    std::filesystem::remove(dir / channel_name_file, code);
    // Removing a missing file sets no error, so clearing an absent name succeeds.
    if (!code) return {};
    return Failure{(dir / channel_name_file).string() + ": cannot be removed: " + code.message()};
}

std::string read_channel_name(const std::filesystem::path& dir) {
    std::ifstream in(dir / channel_name_file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    // "  Mic 1 \r" has its first kept character at 2 and last at 6, giving 5 characters, "Mic 1".
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace wavetrak
