/*
 * Writes numbers as fixed-width text into the caller's buffer, each row led by its newline and
 * without a terminating zero, so the returned byte count alone marks the end.
 */
#include "synth/record_format.h"

#include <charconv>
#include <cstring>

namespace wavetrak {
namespace {

constexpr int field_width = 14;
constexpr int digits_after_point = 7;

// One number as "%14.7e": exponent form, right-aligned in 14 characters.
char* format_field(char* out, double value) {
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof digits, value,
                                std::chars_format::scientific, digits_after_point);
    auto length = static_cast<int>(result.ptr - digits);
    // -1.5 fills all 14 characters and 1.5 gets one space; a negative value with a three-digit
    // exponent takes 15, so pad is -1 and the field runs one wider.
    for (int pad = field_width - length; pad > 0; --pad) *out++ = ' ';
    std::memcpy(out, digits, static_cast<std::size_t>(length));
    return out + length;
}

}  // namespace

std::size_t format_record(char* out, double time, double value) {
    char* end = out;
    *end++ = '\n';
    *end++ = ' ';
    end = format_field(end, time);
    *end++ = ' ';
    *end++ = '\t';
    *end++ = ' ';
    end = format_field(end, value);
    return static_cast<std::size_t>(end - out);
}

// The buffer needs 17n - 1 bytes for n values, up to n more with three-digit exponents; an empty
// span writes the newline alone.
std::size_t format_columns(char* out, std::span<const double> values) {
    char* end = out;
    *end++ = '\n';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            *end++ = ' ';
            *end++ = '\t';
        }
        *end++ = ' ';
        end = format_field(end, values[i]);
    }
    return static_cast<std::size_t>(end - out);
}

}  // namespace wavetrak
