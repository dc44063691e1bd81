/*
 * Loads the files of a run's folder into a RunFiles and checks that they can be used together. The
 * readers open through open_input, which tells a missing file from one that cannot be opened, and
 * end with read_through, which turns a read error into a failure. check_signal and
 * check_fit_current judge what the readers left in the RunFiles, so b.in, or b.out for the fit,
 * must be read before them.
 */
#include "formats/run_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/component_file.h"
#include "formats/point_check.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"

namespace wavetrak {
namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Opens `name` in `dir` for reading as the program does ("rb"), or says why it cannot;
// `missing` tells a file that is not there from one that cannot be opened.
Result<FilePtr> open_input(const std::filesystem::path& dir, const char* name, bool& missing) {
    std::filesystem::path path = dir / name;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    // ENOENT also comes when the folder itself is missing; check_directory is what tells the two
    // apart.
    missing = !file && errno == ENOENT;
    if (!file) return Failure{path.string() + ": " + std::strerror(errno)};
    return file;
}

// Whether `file` was read through, its read error reported otherwise.
Status read_through(const RunFiles& files, std::FILE* file, const std::filesystem::path& path) {
    // The parsers stop at a read error as they do at the end of the file, so the stream is asked
    // afterwards which it was.
    if (!report_read_error(files.diagnostics, file, path.c_str())) return {};
    return Failure{path.string() + ": cannot be read"};
}

// Reads the point pairs of `name` in `dir` into `points`.
Status read_pairs_file(const RunFiles& files, const std::filesystem::path& dir, const char* name,
                       PointTable& points, bool& missing) {
    // The handle lives in this Result and is closed on return, after read_through has looked at
    // the stream.
    const Result<FilePtr> file = open_input(dir, name, missing);
    if (!file) return Failure{file.error()};
    const std::filesystem::path path = dir / name;
    read_point_pairs(file->get(), path.c_str(), files.diagnostics, points);
    return read_through(files, file->get(), path);
}

// Why an optional file that is not there is no failure.
Status unless_optional(const Status& opened, Need need, bool missing) {
    // Only absence is forgiven: an optional file that exists but cannot be opened remains a
    // failure.
    return need == Need::optional && missing ? Status{} : opened;
}

}  // namespace

RunFiles::RunFiles(const char* program) : diagnostics{stderr, program} {}

Status read_parameter_file(RunFiles& files, const std::filesystem::path& dir, Need need) {
    bool missing = false;
    const Result<FilePtr> file = open_input(dir, "wavetrak.in", missing);
    if (!file) return unless_optional(Failure{file.error()}, need, missing);
    std::filesystem::path path = dir / "wavetrak.in";
    // The dialogue's questions belong to the program's transcript alone.
    files.parameters = read_parameters(file->get(), path.c_str(), nullptr, files.diagnostics);
    return read_through(files, file->get(), path);
}

Status read_signal_file(RunFiles& files, const std::filesystem::path& dir) {
    // The flag is there for the shared helper and is not used, since the signal is required
    // whether or not the file exists.
    bool missing = false;
    return read_pairs_file(files, dir, "b.in", files.signal, missing);
}

Status read_component_file(RunFiles& files, const std::filesystem::path& dir, Need need) {
    bool missing = false;
    const Result<FilePtr> file = open_input(dir, "b.out", missing);
    if (!file) return unless_optional(Failure{file.error()}, need, missing);
    std::filesystem::path path = dir / "b.out";
    // A short list of components is not a failure here; check_fit_current compares it with the
    // number of bands.
    const int count = read_components(file->get(), files.fitted);
    report_loop_end(files.diagnostics, file->get(), path.c_str(), count, max_components,
                    "components");
    return read_through(files, file->get(), path);
}

Status read_reference_file(RunFiles& files, const std::filesystem::path& dir) {
    bool missing = false;
    const Status read = read_pairs_file(files, dir, "a.in", files.reference, missing);
    // A missing a.in returns success, so callers learn from has_reference, not from the status,
    // whether there is a reference. It is also false when the file could not be read through.
    files.has_reference = read.ok();
    return unless_optional(read, Need::optional, missing);
}

Status check_signal(const RunFiles& files, const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "b.in";
    const std::span<const double> times = files.times();
    const std::span<const double> values = files.values();
    const PointCheck check = check_points(times, values);
    // Called only once a point is known to be bad, as it opens b.in again to turn the point's
    // number into a line number. If that gives no line, the message names the file alone.
    auto at_line = [&](int point) {
        bool missing = false;
        const Result<FilePtr> file = open_input(dir, "b.in", missing);
        const long line = file ? line_of_point(file->get(), point) : 0;
        return path.string() + (line > 0 ? ": line " + std::to_string(line) : std::string()) + ": ";
    };
    // The checks run from the most basic to the most specific, and the first that applies gives
    // the message. The first_ fields count points from 1, so 0 means none was found.
    if (check.n_points < 2)
        return Failure{path.string() + ": " + too_few_points_text(check.n_points)};
    if (check.first_not_finite > 0) {
        return Failure{at_line(check.first_not_finite) + value_text(check, times, values) +
                       "; a spectrum or a fit needs finite times and values"};
    }
    if (check.first_overflowing > 0) {
        return Failure{at_line(check.first_overflowing) + value_text(check, times, values) +
                       "; scale the values down"};
    }
    if (check.unordered > 0) {
        return Failure{at_line(check.first_unordered) + unordered_text(check, times) +
                       "; sort the points by time and leave out repeated times"};
    }
    return {};
}

Status check_fit_current(const RunFiles& files, const std::filesystem::path& dir, int n_bands) {
    const std::filesystem::path fit = dir / "b.out";
    const std::string command =
        dir == "." ? std::string("run b_wavetrak") : "run b_wavetrak in " + dir.string();
    std::error_code code;
    const auto fit_time = std::filesystem::last_write_time(fit, code);
    const auto signal_time = std::filesystem::last_write_time(dir / "b.in", code);
    // Only a strictly older fit is refused; equal times pass, as when both files were written
    // within one tick of the file system's clock.
    if (!code && fit_time < signal_time) {
        return Failure{fit.string() + " is older than " + (dir / "b.in").string() +
                       ": its components were fitted to other data; " + command + " again"};
    }
    // A negative count is raised to 0 before the cast, since it would otherwise become a huge
    // unsigned number and refuse any fit. More components than bands are accepted: with 3 bands, 2
    // components fail while 3 or 4 pass.
    if (files.fitted.size() < static_cast<std::size_t>(std::max(n_bands, 0))) {
        return Failure{fit.string() + " holds " + std::to_string(files.fitted.size()) +
                       " components where wavetrak.in has " + std::to_string(n_bands) +
                       (n_bands == 1 ? " band" : " bands") +
                       ": the run that wrote it did not finish, or wavetrak.in changed since; " +
                       command + " again"};
    }
    return {};
}

Status check_directory(const std::filesystem::path& dir) {
    std::error_code code;
    // The overloads with an error code return false instead of throwing, so a path that cannot be
    // examined also ends in a message.
    if (std::filesystem::is_directory(dir, code)) return {};
    return Failure{dir.string() + (std::filesystem::exists(dir, code) ? ": not a directory"
                                                                      : ": no such directory")};
}

}  // namespace wavetrak
