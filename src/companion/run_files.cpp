/*
 * Loads the files of one run directory into a shared RunState through the program's own readers,
 * checks the data, and writes columns of doubles out as text records. Each reader opens its file
 * with open_input, fills the state and its count, and ends with read_failed, which turns a stream
 * error into a false return. Data sits in the state's arrays from index 1, so the accessors step
 * over element 0. Failures come back as false with a message in `error`; the writer formats on a
 * worker pool while the previous chunk goes to disk.
 */
#include "companion/run_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "fit/component_file.h"
#include "run/input_files.h"
#include "run/read_diagnostics.h"
#include "synth/record_format.h"

namespace wavetrak {
namespace {

// unique_ptr calls this only for a non-null pointer. The result of fclose is dropped here, so a
// writer that must notice a failed flush has to close the file itself.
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
        // ENOENT also arises when `dir` itself does not exist, so an optional file in an absent
        // directory counts as missing too.
        missing = errno == ENOENT;
        error = path.string() + ": " + std::strerror(errno);
    }
    return file;
}

// True means failure, so callers return the negation. Whatever was read before the error stays in
// `files`.
bool read_failed(RunFiles& files, std::FILE* file, const std::filesystem::path& path,
                 std::string& error) {
    if (!report_read_error(files.state->diagnostics, file, path.c_str())) return false;
    error = path.string() + ": cannot be read";
    return true;
}

}  // namespace

RunFiles::RunFiles() : state(make_run_state()) {}

// A view into the state, valid only while the state lives. With n_points = 3 it covers time[1] to
// time[3]; with 0 it is empty.
std::span<const double> RunFiles::times() const {
    return std::span<const double>(state->time).subspan(1, static_cast<std::size_t>(state->n_points));
}
std::span<const double> RunFiles::values() const {
    return std::span<const double>(state->amplitude)
        .subspan(1, static_cast<std::size_t>(state->n_points));
}
// The count comes from RunFiles, not from the state, so it is right only after read_component_file
// has set it.
std::span<const Component> RunFiles::components() const {
    return std::span<const Component>(state->components)
        .subspan(1, static_cast<std::size_t>(n_components));
}
std::span<const double> RunFiles::reference_times() const {
    return std::span<const double>(state->reference_time)
        .subspan(1, static_cast<std::size_t>(n_reference));
}
std::span<const double> RunFiles::reference_values() const {
    return std::span<const double>(state->reference).subspan(1, static_cast<std::size_t>(n_reference));
}

bool read_parameter_file(RunFiles& files, const std::filesystem::path& dir, Need need,
                         std::string& error) {
    bool missing = false;
    FilePtr file = open_input(dir, "wavetrak.in", missing, error);
    // `error` is filled even when a missing optional file gives true, so only the return value
    // tells success.
    if (!file) return need == Need::optional && missing;
    // The dialogue's questions belong to the program's transcript alone.
    FilePtr sink(std::fopen("/dev/null", "w"));
    if (!sink) {
        error = std::string("/dev/null: ") + std::strerror(errno);
        return false;
    }
    std::FILE* transcript = files.state->transcript;
    files.state->transcript = sink.get();
    std::filesystem::path path = dir / "wavetrak.in";
    read_parameters(*files.state, file.get(), path.c_str());
    // Put back before `sink` closes at return; otherwise the state would keep a pointer to a
    // closed stream.
    files.state->transcript = transcript;
    return !read_failed(files, file.get(), path, error);
}

bool read_signal_file(RunFiles& files, const std::filesystem::path& dir, std::string& error) {
    bool missing = false;
    FilePtr file = open_input(dir, "b.in", missing, error);
    if (!file) return false;
    std::filesystem::path path = dir / "b.in";
    RunState& s = *files.state;
    s.n_points = read_point_pairs(file.get(), path.c_str(), s.diagnostics, s.time, s.amplitude);
    return !read_failed(files, file.get(), path, error);
}

bool read_component_file(RunFiles& files, const std::filesystem::path& dir, Need need,
                         std::string& error) {
    bool missing = false;
    FilePtr file = open_input(dir, "b.out", missing, error);
    if (!file) return need == Need::optional && missing;
    std::filesystem::path path = dir / "b.out";
    files.n_components = read_components(file.get(), files.state->components);
    report_loop_end(files.state->diagnostics, file.get(), path.c_str(), files.n_components,
                    max_components, "components");
    return !read_failed(files, file.get(), path, error);
}

bool read_reference_file(RunFiles& files, const std::filesystem::path& dir, std::string& error) {
    bool missing = false;
    FilePtr file = open_input(dir, "a.in", missing, error);
    // A missing a.in is a success here; has_reference then stays as it was, which tells it apart
    // from a file with no points.
    if (!file) return missing;
    std::filesystem::path path = dir / "a.in";
    RunState& s = *files.state;
    files.n_reference =
        read_point_pairs(file.get(), path.c_str(), s.diagnostics, s.reference_time, s.reference);
    files.has_reference = true;
    return !read_failed(files, file.get(), path, error);
}

bool write_column_records(const std::filesystem::path& path,
                          std::span<const std::span<const double>> columns, WorkerPool& pool,
                          std::string& error) {
    FilePtr file(std::fopen(path.c_str(), "w"));
    if (!file) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // The first column sets the row count, so no other may be shorter. With no columns or rows the
    // file is still created, empty.
    const std::size_t rows = columns.empty() ? 0 : columns[0].size();
    const std::size_t width = columns.size();
    // An upper bound on one record's bytes. It fixes where each part starts in the buffer, so
    // parts can be formatted at once without overlapping.
    const std::size_t record_length = 2 + width * max_field_length;
    constexpr std::size_t chunk_rows = 16384;
    constexpr int parts = 16;
    // Two buffers: while one chunk is formatted into one, the chunk before is written from the
    // other, by one more job of the same run on the pool.
    struct Buffer {
        std::vector<char> text;
        std::array<std::size_t, parts> lengths{};
        std::size_t part_rows = 0;
        int used_parts = 0;
    };
    std::array<Buffer, 2> buffers;
    for (Buffer& b : buffers) b.text.resize(chunk_rows * record_length);
    auto write_out = [&](const Buffer& b) {
        for (int part = 0; part < b.used_parts; ++part) {
            // Parts rarely fill their room, so each is written by its own length, in order,
            // skipping the gap after it.
            std::fwrite(b.text.data() + static_cast<std::size_t>(part) * b.part_rows * record_length, 1,
                        b.lengths[static_cast<std::size_t>(part)], file.get());
        }
    };
    const Buffer* pending = nullptr;
    int chunk = 0;
    for (std::size_t first = 0; first < rows; first += chunk_rows, ++chunk) {
        Buffer& b = buffers[static_cast<std::size_t>(chunk % 2)];
        std::size_t count = std::min(chunk_rows, rows - first);
        // Both divisions round up. For 100 rows, part_rows is 7 and used_parts 15: fourteen parts
        // of 7 rows and a last one of 2. `count` is at least 1 here, so part_rows is never 0.
        b.part_rows = (count + parts - 1) / parts;
        b.used_parts = static_cast<int>((count + b.part_rows - 1) / b.part_rows);
        auto job = [&](int part) {
            // The one extra job index does the writing, so a single thread touches the file while
            // the others fill `b`, which is never the pending buffer because chunks alternate
            // between the two.
            if (part == b.used_parts) {
                if (pending != nullptr) write_out(*pending);
                return;
            }
            std::size_t begin = first + static_cast<std::size_t>(part) * b.part_rows;
            std::size_t end = std::min(first + count, begin + b.part_rows);
            char* start = b.text.data() + (begin - first) * record_length;
            char* out = start;
            double row[8];
            // Up to 8 columns use the stack array, and the vector stays empty.
            std::vector<double> wide(width > 8 ? width : 0);
            double* values = width > 8 ? wide.data() : row;
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t c = 0; c < width; ++c) values[c] = columns[c][i];
                out += format_columns(out, std::span<const double>(values, width));
            }
            b.lengths[static_cast<std::size_t>(part)] = static_cast<std::size_t>(out - start);
        };
        pool.run(b.used_parts + 1, job);
        // Relies on pool.run returning only when every job is done: the jobs read `pending` and
        // hold references to this round's locals.
        pending = &b;
    }
    // The last chunk has no later round to write it.
    if (pending != nullptr) write_out(*pending);
    // The fwrite results are not looked at one by one; the stream's error flag keeps any failure
    // until here, and must be read before the close.
    bool failed = std::ferror(file.get()) != 0;
    // release() keeps the deleter from closing twice. fclose stands first so that it runs even
    // after an earlier failure, and it reports data that could not be flushed.
    failed = std::fclose(file.release()) != 0 || failed;
    if (failed) error = path.string() + ": cannot be written";
    return !failed;
}

bool check_finite(std::span<const double> times, std::span<const double> values,
                  const std::string& file_name, std::string& error) {
    // `values` must be at least as long as `times`. An empty record passes, and points are
    // numbered from 1 in the message.
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (std::isfinite(times[i]) && std::isfinite(values[i])) continue;
        char text[160];
        std::snprintf(text, sizeof text, ": point %zu (%g, %g) is not a finite number; a fit needs finite "
                                         "times and values", i + 1, times[i], values[i]);
        error = file_name + text;
        return false;
    }
    return true;
}

bool check_directory(const std::filesystem::path& dir, std::string& error) {
    std::error_code code;
    // The error_code overloads report failure through `code` instead of throwing, so a path that
    // cannot be examined ends in a message.
    if (std::filesystem::is_directory(dir, code)) return true;
    error = dir.string() + (std::filesystem::exists(dir, code) ? ": not a directory"
                                                                : ": no such directory");
    return false;
}

}  // namespace wavetrak
