/*
 * Gathers each row from its separate columns into one contiguous run, the form format_columns
 * takes.
 */
#include "formats/record_writer.h"

namespace wavetrak {

// The row buffer is local to the call, so several threads can format different rows at once.
std::size_t RecordWriter::format_rows(std::span<const std::span<const double>> columns,
                                      std::size_t begin, std::size_t end, char* out) const {
    char* const start = out;
    constexpr std::size_t inline_width = 8;
    double row[inline_width];
    // Stays empty up to 8 columns.
    std::vector<double> wide(width_ > inline_width ? width_ : 0);
    double* values = width_ > inline_width ? wide.data() : row;
    for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t c = 0; c < width_; ++c) values[c] = columns[c][i];
        out += format_columns(out, std::span<const double>(values, width_));
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace wavetrak
