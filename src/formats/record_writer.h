#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/record_format.h"
#include "formats/replacing_file.h"

namespace wavetrak {

// Writes one record "\n %14.7e \t %14.7e \t ..." per row of equally long columns, byte for byte
// what printf writes, a chunk of rows at a time. `run_jobs(count, job)` must call job(0) ..
// job(count - 1), perhaps at once on several threads, and return when all are done (a worker
// pool's run): each chunk is formatted in parts side by side while the chunk before it is
// written by one more job. Fewer than min_rows_to_share rows are formatted on the calling
// thread alone. Write errors show in the file's error flag.
inline constexpr std::size_t min_rows_to_share = 4096;

class RecordWriter {
public:
    explicit RecordWriter(std::size_t width, std::size_t rows);

    template <class RunJobs>
    void write(std::FILE* file, std::span<const std::span<const double>> columns,
               RunJobs&& run_jobs);

private:
    // A chunk of 4,096 rows keeps each part's job long enough to share (256 rows) and the two
    // buffers small (some 300 kB together).
    static constexpr std::size_t chunk_rows = 4096;
    static constexpr int parts = 16;
    struct Buffer {
        std::unique_ptr<char[]> text;  // left unwritten until formatted into
        std::array<std::size_t, parts> lengths{};
        std::size_t part_rows = 0;
        int used_parts = 0;
    };

    void format_part(Buffer& b, std::span<const std::span<const double>> columns, std::size_t first,
                     std::size_t count, int part) const;
    void write_out(const Buffer& b, std::FILE* file) const;

    std::size_t width_;
    std::size_t record_length_;
    std::array<Buffer, 2> buffers_;
};

template <class RunJobs>
void RecordWriter::write(std::FILE* file, std::span<const std::span<const double>> columns,
                         RunJobs&& run_jobs) {
    const std::size_t rows = columns.empty() ? 0 : columns[0].size();
    const bool share = rows >= min_rows_to_share;
    const Buffer* pending = nullptr;
    int chunk = 0;
    for (std::size_t first = 0; first < rows; first += chunk_rows, ++chunk) {
        Buffer& b = buffers_[static_cast<std::size_t>(chunk % 2)];
        const std::size_t count = std::min(chunk_rows, rows - first);
        b.part_rows = (count + parts - 1) / parts;
        b.used_parts = static_cast<int>((count + b.part_rows - 1) / b.part_rows);
        auto job = [&](int part) {
            if (part < b.used_parts) {
                format_part(b, columns, first, count, part);
            } else if (pending != nullptr) {
                write_out(*pending, file);
            }
        };
        if (share) {
            run_jobs(b.used_parts + 1, job);
        } else {
            for (int part = 0; part <= b.used_parts; ++part) job(part);
        }
        pending = &b;
    }
    if (pending != nullptr) write_out(*pending, file);
}

// The whole file at once: one writer for `columns`.
template <class RunJobs>
void write_column_records(std::FILE* file, std::span<const std::span<const double>> columns,
                          RunJobs&& run_jobs) {
    RecordWriter writer(columns.size(), columns.empty() ? 0 : columns[0].size());
    writer.write(file, columns, run_jobs);
}

// The same into a file of its own at `path`, which is replaced only when everything was
// written. False with `error` when it cannot be written.
template <class RunJobs>
bool write_column_file(const std::filesystem::path& path,
                       std::span<const std::span<const double>> columns, RunJobs&& run_jobs,
                       std::string& error) {
    ReplacingFile out(path, error);
    if (out.file() == nullptr) return false;
    write_column_records(out.file(), columns, run_jobs);
    return out.commit(error);
}

}  // namespace wavetrak
