#include "formats/record_format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "formats/number_text.h"

namespace wavetrak {
namespace {

constexpr int field_width = 14;
constexpr int digits_after_point = 7;

// "%14.7e" by scaling to 8 significant digits in double, where that gives printf's digits for
// certain: the scaled value m = |value| * 10^(7 - e) is one correctly rounded product or
// quotient of exact numbers, so it is within 1.2e-8 of the true m < 1e8, and rounding it to an
// integer rounds the true m the same way unless its fraction lies within 1e-7 of one half.
// Those cases, zeros, values whose scale is no exact power of ten, and everything not finite
// return nullptr and go the slow way.
char* format_field_fast(char* out, double value) {
    double a = std::fabs(value);
    if (!(a > 0.0) || !std::isfinite(a)) return nullptr;
    // The binary exponent of a normal number, from its bits (subnormals go the slow way), and
    // from it an estimate of the decimal exponent, floor(binary exponent * log10 2) (exact for
    // these exponents), corrected below where it is one off.
    const int biased = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52);
    if (biased == 0) return nullptr;
    constexpr int exponent_bias = 1023;
    int e = ((biased - exponent_bias) * 78913) >> 18;
    double m = 0.0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int k = digits_after_point - e;
        if (k > max_exact_power_of_ten || k < -max_exact_power_of_ten) return nullptr;
        m = k >= 0 ? a * exact_powers_of_ten[k] : a / exact_powers_of_ten[-k];
        if (m < 1e7) {
            --e;
        } else if (m >= 1e8) {
            ++e;
        } else {
            break;
        }
    }
    if (m < 1e7 || m >= 1e8) return nullptr;
    // m is positive and below 1e8: the conversion truncates, as floor would.
    const auto whole = static_cast<std::uint32_t>(m);
    const double fraction = m - static_cast<double>(whole);
    if (std::fabs(fraction - 0.5) <= 1e-7) return nullptr;
    std::uint32_t digits = whole + (fraction > 0.5 ? 1u : 0u);
    if (digits == 100000000u) {
        digits = 10000000u;
        ++e;
    }
    // The eight digits two at a time.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char mantissa[8];
    for (int i = 6; i >= 0; i -= 2) {
        std::memcpy(mantissa + i, pairs + 2 * (digits % 100), 2);
        digits /= 100;
    }
    const bool negative = std::signbit(value);
    const int magnitude = e < 0 ? -e : e;
    const int length = (negative ? 1 : 0) + 13 + (magnitude >= 100 ? 1 : 0);
    for (int pad = field_width - length; pad > 0; --pad) *out++ = ' ';
    if (negative) *out++ = '-';
    *out++ = mantissa[0];
    *out++ = '.';
    std::memcpy(out, mantissa + 1, 7);
    out += 7;
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
    std::memcpy(out, pairs + 2 * (magnitude % 100), 2);
    return out + 2;
}

// One number as "%14.7e": exponent form, right-aligned in 14 characters.
char* format_field(char* out, double value) {
    if (char* end = format_field_fast(out, value)) return end;
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof digits, value,
                                std::chars_format::scientific, digits_after_point);
    auto length = static_cast<int>(result.ptr - digits);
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

std::array<std::size_t, 2> format_record_pair(char* first, char* second, double time,
                                              double first_value, double second_value) {
    first[0] = '\n';
    first[1] = ' ';
    char* const time_end = format_field(first + 2, time);
    const auto lead = static_cast<std::size_t>(time_end - first);
    std::memcpy(second, first, lead);
    auto finish = [lead](char* record, double value) {
        char* end = record + lead;
        *end++ = ' ';
        *end++ = '\t';
        *end++ = ' ';
        end = format_field(end, value);
        return static_cast<std::size_t>(end - record);
    };
    return {finish(first, first_value), finish(second, second_value)};
}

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
