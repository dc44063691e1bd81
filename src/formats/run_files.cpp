#include "formats/run_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/component_file.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"

namespace wavetrak {
namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Opens `name` in `dir` for reading as the program does ("rb"). Null when it cannot; `missing`
// tells a file that is not there from one that cannot be opened.
FilePtr open_input(const std::filesystem::path& dir, const char* name, bool& missing,
                   std::string& error) {
    std::filesystem::path path = dir / name;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    missing = false;
    if (!file) {
        missing = errno == ENOENT;
        error = path.string() + ": " + std::strerror(errno);
    }
    return file;
}

bool read_failed(const RunFiles& files, std::FILE* file, const std::filesystem::path& path,
                 std::string& error) {
    if (!report_read_error(files.diagnostics, file, path.c_str())) return false;
    error = path.string() + ": cannot be read";
    return true;
}

std::span<const double> first_values(const std::vector<double>& table, int n) {
    return std::span<const double>(table).subspan(1, static_cast<std::size_t>(n));
}

// Reads the point pairs of `name` in `dir` into tables of the program's capacity.
bool read_pairs_file(const RunFiles& files, const std::filesystem::path& dir, const char* name,
                     std::vector<double>& times, std::vector<double>& values, int& count,
                     bool& missing, std::string& error) {
    FilePtr file = open_input(dir, name, missing, error);
    if (!file) return false;
    const std::filesystem::path path = dir / name;
    count = read_point_pairs(file.get(), path.c_str(), files.diagnostics,
                             std::span<double, point_slots>(times),
                             std::span<double, point_slots>(values));
    return !read_failed(files, file.get(), path, error);
}

}  // namespace

RunFiles::RunFiles()
    : band_low(case_slots),
      band_high(case_slots),
      time(point_slots),
      amplitude(point_slots),
      reference_time(point_slots),
      reference(point_slots),
      component_table(max_components + 1) {}

std::span<const double> RunFiles::times() const { return first_values(time, n_points); }
std::span<const double> RunFiles::values() const { return first_values(amplitude, n_points); }
std::span<const Component> RunFiles::components() const {
    return std::span<const Component>(component_table)
        .subspan(1, static_cast<std::size_t>(n_components));
}
std::span<const double> RunFiles::reference_times() const {
    return first_values(reference_time, n_reference);
}
std::span<const double> RunFiles::reference_values() const {
    return first_values(reference, n_reference);
}

bool read_parameter_file(RunFiles& files, const std::filesystem::path& dir, Need need,
                         std::string& error) {
    bool missing = false;
    FilePtr file = open_input(dir, "wavetrak.in", missing, error);
    if (!file) return need == Need::optional && missing;
    std::filesystem::path path = dir / "wavetrak.in";
    // The dialogue's questions belong to the program's transcript alone.
    read_parameters(file.get(), path.c_str(), nullptr, files.diagnostics, files.parameters,
                    std::span<double, case_slots>(files.band_low),
                    std::span<double, case_slots>(files.band_high));
    return !read_failed(files, file.get(), path, error);
}

bool read_signal_file(RunFiles& files, const std::filesystem::path& dir, std::string& error) {
    bool missing = false;
    return read_pairs_file(files, dir, "b.in", files.time, files.amplitude, files.n_points, missing,
                           error);
}

bool read_component_file(RunFiles& files, const std::filesystem::path& dir, Need need,
                         std::string& error) {
    bool missing = false;
    FilePtr file = open_input(dir, "b.out", missing, error);
    if (!file) return need == Need::optional && missing;
    std::filesystem::path path = dir / "b.out";
    files.n_components = read_components(
        file.get(), std::span<Component, max_components + 1>(files.component_table));
    report_loop_end(files.diagnostics, file.get(), path.c_str(), files.n_components, max_components,
                    "components");
    return !read_failed(files, file.get(), path, error);
}

bool read_reference_file(RunFiles& files, const std::filesystem::path& dir, std::string& error) {
    bool missing = false;
    files.has_reference = read_pairs_file(files, dir, "a.in", files.reference_time, files.reference,
                                          files.n_reference, missing, error);
    return files.has_reference || missing;
}

bool check_finite(std::span<const double> times, std::span<const double> values,
                  const std::string& file_name, std::string& error) {
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (std::isfinite(times[i]) && std::isfinite(values[i])) continue;
        char text[160];
        std::snprintf(text, sizeof text,
                      ": point %zu (%g, %g) is not a finite number; a fit needs finite "
                      "times and values",
                      i + 1, times[i], values[i]);
        error = file_name + text;
        return false;
    }
    return true;
}

bool check_directory(const std::filesystem::path& dir, std::string& error) {
    std::error_code code;
    if (std::filesystem::is_directory(dir, code)) return true;
    error = dir.string() +
            (std::filesystem::exists(dir, code) ? ": not a directory" : ": no such directory");
    return false;
}

}  // namespace wavetrak
