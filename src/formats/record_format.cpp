#include "formats/record_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace wavetrak {
namespace {

constexpr int field_width = 14;
constexpr int digits_after_point = 7;

// Exact powers of ten: every one up to 10^22 is a double.
constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// "%14.7e" by scaling to 8 significant digits in double, where that gives printf's digits for
// certain: the scaled value m = |value| * 10^(7 - e) is one correctly rounded product or
// quotient of exact numbers, so it is within 1.2e-8 of the true m < 1e8, and rounding it to an
// integer rounds the true m the same way unless its fraction lies within 1e-7 of one half.
// Those cases, zeros, values whose scale is no exact power of ten, and everything not finite
// return nullptr and go the slow way.
char* format_field_fast(char* out, double value) {
    double a = std::fabs(value);
    if (!(a > 0.0) || !std::isfinite(a)) return nullptr;
    int binary_exponent = 0;
    std::frexp(a, &binary_exponent);
    // An estimate of the decimal exponent, corrected below where it is one off.
    int e = static_cast<int>(std::floor((binary_exponent - 1) * 0.30102999566398120));
    double m = 0.0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int k = digits_after_point - e;
        if (k > 22 || k < -22) return nullptr;
        m = k >= 0 ? a * powers_of_ten[k] : a / powers_of_ten[-k];
        if (m < 1e7) {
            --e;
        } else if (m >= 1e8) {
            ++e;
        } else {
            break;
        }
    }
    if (m < 1e7 || m >= 1e8) return nullptr;
    double whole = std::floor(m);
    double fraction = m - whole;
    if (std::fabs(fraction - 0.5) <= 1e-7) return nullptr;
    auto digits = static_cast<std::uint32_t>(whole) + (fraction > 0.5 ? 1u : 0u);
    if (digits == 100000000u) {
        digits = 10000000u;
        ++e;
    }
    char text[16];
    char* p = text;
    if (std::signbit(value)) *p++ = '-';
    char mantissa[8];
    for (int i = 7; i >= 0; --i) {
        mantissa[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    *p++ = mantissa[0];
    *p++ = '.';
    std::memcpy(p, mantissa + 1, 7);
    p += 7;
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    int magnitude = e < 0 ? -e : e;
    if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
    *p++ = static_cast<char>('0' + magnitude / 10 % 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    auto length = static_cast<int>(p - text);
    for (int pad = field_width - length; pad > 0; --pad) *out++ = ' ';
    std::memcpy(out, text, static_cast<std::size_t>(length));
    return out + length;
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
