#include "formats/record_writer.h"

namespace wavetrak {

RecordWriter::RecordWriter(std::size_t width, std::size_t rows)
    : width_(width), record_length_(2 + width * max_field_length) {
    // A small file needs no more than its own rows of buffer.
    for (Buffer& b : buffers_) {
        b.text =
            std::make_unique_for_overwrite<char[]>(std::min(rows, chunk_rows) * record_length_);
    }
}

void RecordWriter::format_part(Buffer& b, std::span<const std::span<const double>> columns,
                               std::size_t first, std::size_t count, int part) const {
    const std::size_t begin = first + static_cast<std::size_t>(part) * b.part_rows;
    const std::size_t end = std::min(first + count, begin + b.part_rows);
    char* const start = b.text.get() + (begin - first) * record_length_;
    char* out = start;
    constexpr std::size_t inline_width = 8;
    double row[inline_width];
    std::vector<double> wide(width_ > inline_width ? width_ : 0);
    double* values = width_ > inline_width ? wide.data() : row;
    for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t c = 0; c < width_; ++c) values[c] = columns[c][i];
        out += format_columns(out, std::span<const double>(values, width_));
    }
    b.lengths[static_cast<std::size_t>(part)] = static_cast<std::size_t>(out - start);
}

void RecordWriter::write_out(const Buffer& b, std::FILE* file) const {
    for (int part = 0; part < b.used_parts; ++part) {
        std::fwrite(b.text.get() + static_cast<std::size_t>(part) * b.part_rows * record_length_, 1,
                    b.lengths[static_cast<std::size_t>(part)], file);
    }
}

}  // namespace wavetrak
