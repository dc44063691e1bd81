#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/record_format.h"
#include "formats/replacing_file.h"

namespace wavetrak {

// Writes the records of one or more files side by side, a chunk of rows at a time: each chunk is
// formatted in parts side by side while the chunk before it is written by one more job, the
// first to start.
// `format(begin, end, out)` formats rows begin .. end - 1 of each file f into out[f], at most
// `record_length` bytes a row, and returns the lengths written. `run_jobs(count, job)` must call
// job(0) .. job(count - 1), perhaps at once on several threads, and return when all are done (a
// worker pool's run). Fewer than min_rows_to_share rows are formatted on the calling thread
// alone. Write errors show in the files' error flags.
inline constexpr std::size_t min_rows_to_share = 4096;

template <std::size_t Files>
class ChunkWriter {
public:
    using Outputs = std::array<char*, Files>;
    using Lengths = std::array<std::size_t, Files>;
    // The most rows one call of `format` is given.
    static constexpr std::size_t max_part_rows = 256;

    ChunkWriter(std::size_t record_length, std::size_t rows) : record_length_(record_length) {
        // A small file needs no more than its own rows of buffer.
        const std::size_t room = std::min(rows, chunk_rows) * record_length_;
        for (Buffer& b : buffers_) {
            for (auto& text : b.text) text = std::make_unique_for_overwrite<char[]>(room);
        }
    }

    template <class Format, class RunJobs>
    void write(const std::array<std::FILE*, Files>& files, std::size_t rows, Format&& format,
               RunJobs&& run_jobs) {
        const bool share = rows >= min_rows_to_share;
        const Buffer* pending = nullptr;
        int chunk = 0;
        for (std::size_t first = 0; first < rows; first += chunk_rows, ++chunk) {
            Buffer& b = buffers_[static_cast<std::size_t>(chunk % 2)];
            const std::size_t count = std::min(chunk_rows, rows - first);
            b.part_rows = (count + parts - 1) / parts;
            b.used_parts = static_cast<int>((count + b.part_rows - 1) / b.part_rows);
            // Job 0 writes the chunk before, first, so that the write runs beside the
            // formatting rather than after it.
            auto job = [&](int index) {
                if (index == 0) {
                    if (pending != nullptr) write_out(*pending, files);
                    return;
                }
                const int part = index - 1;
                const std::size_t begin = first + static_cast<std::size_t>(part) * b.part_rows;
                const std::size_t end = std::min(first + count, begin + b.part_rows);
                b.lengths[static_cast<std::size_t>(part)] =
                    format(begin, end, b.at(part, record_length_));
            };
            if (share) {
                run_jobs(b.used_parts + 1, job);
            } else {
                for (int index = 0; index <= b.used_parts; ++index) job(index);
            }
            pending = &b;
        }
        if (pending != nullptr) write_out(*pending, files);
    }

private:
    // A chunk of 4,096 rows keeps each part's job long enough to share (256 rows) and the two
    // buffers small (some 150 kB a file each).
    static constexpr int parts = 16;
    static constexpr std::size_t chunk_rows = parts * max_part_rows;
    struct Buffer {
        std::array<std::unique_ptr<char[]>, Files> text;  // left unwritten until formatted into
        std::array<Lengths, parts> lengths{};
        std::size_t part_rows = 0;
        int used_parts = 0;

        Outputs at(int part, std::size_t record_length) const {
            Outputs out{};
            for (std::size_t f = 0; f < Files; ++f) {
                out[f] = text[f].get() + static_cast<std::size_t>(part) * part_rows * record_length;
            }
            return out;
        }
    };

    // Each file's parts moved together and written at once: a write of a whole chunk goes to
    // the system in one call, where the parts one by one went through the stream's 4 kB
    // buffer, a call every 4 kB.
    void write_out(const Buffer& b, const std::array<std::FILE*, Files>& files) {
        for (std::size_t f = 0; f < Files; ++f) {
            char* const start = b.text[f].get();
            std::size_t length = 0;
            for (int part = 0; part < b.used_parts; ++part) {
                const std::size_t part_length = b.lengths[static_cast<std::size_t>(part)][f];
                std::memmove(start + length, b.at(part, record_length_)[f], part_length);
                length += part_length;
            }
            if (std::fwrite(start, 1, length, files[f]) != length && write_errors_[f] == 0) {
                write_errors_[f] = errno != 0 ? errno : EIO;
            }
        }
    }

    std::size_t record_length_;
    std::array<Buffer, 2> buffers_;
    std::array<int, Files> write_errors_{};

public:
    // The reason (an errno) of the first write to file f that failed, 0 where none did: a write
    // of a whole chunk leaves nothing buffered, so closing the file no longer tells it.
    int write_error(std::size_t f) const { return write_errors_[f]; }
};

// Writes one record "\n %14.7e \t %14.7e \t ..." per row of equally long columns, byte for byte
// what printf writes, a chunk of rows at a time (a ChunkWriter of one file).
class RecordWriter {
public:
    RecordWriter(std::size_t width, std::size_t rows)
        : width_(width), chunks_(2 + width * max_field_length, rows) {}

    template <class RunJobs>
    void write(std::FILE* file, std::span<const std::span<const double>> columns,
               RunJobs&& run_jobs) {
        const std::size_t rows = columns.empty() ? 0 : columns[0].size();
        auto format = [&](std::size_t begin, std::size_t end, ChunkWriter<1>::Outputs out) {
            return ChunkWriter<1>::Lengths{format_rows(columns, begin, end, out[0])};
        };
        chunks_.write({file}, rows, format, run_jobs);
    }

private:
    // Rows begin .. end - 1 into `out`; returns their length.
    std::size_t format_rows(std::span<const std::span<const double>> columns, std::size_t begin,
                            std::size_t end, char* out) const;

    std::size_t width_;
    ChunkWriter<1> chunks_;
};

// The whole file at once: one writer for `columns`.
template <class RunJobs>
void write_column_records(std::FILE* file, std::span<const std::span<const double>> columns,
                          RunJobs&& run_jobs) {
    RecordWriter writer(columns.size(), columns.empty() ? 0 : columns[0].size());
    writer.write(file, columns, run_jobs);
}

// The same into a file of its own at `path`, which is replaced only when everything was
// written, or why it cannot be written.
template <class RunJobs>
Status write_column_file(const std::filesystem::path& path,
                         std::span<const std::span<const double>> columns, RunJobs&& run_jobs) {
    ReplacingFile out(path);
    if (out.file() == nullptr) return out.opened();
    write_column_records(out.file(), columns, run_jobs);
    return out.commit();
}

}  // namespace wavetrak
