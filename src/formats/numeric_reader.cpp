#include "formats/numeric_reader.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "formats/number_text.h"

namespace wavetrak {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The accepted text of one number. Ordinary numbers fit the fixed buffer; a longer one (a
// hundred thousand digits is legal input) moves to a string.
class NumberText {
public:
    void clear() {
        size_ = 0;
        long_text_.clear();
    }

    void push(int c) {
        if (size_ + 1 < sizeof short_text_) {
            short_text_[size_] = static_cast<char>(c);
        } else {
            if (long_text_.empty()) long_text_.assign(short_text_, size_);
            long_text_.push_back(static_cast<char>(c));
        }
        ++size_;
    }

    std::size_t size() const { return size_; }

    const char* c_str() {
        if (long_text_.empty()) {
            short_text_[size_] = '\0';
            return short_text_;
        }
        return long_text_.c_str();
    }

private:
    char short_text_[64] = {};
    std::size_t size_ = 0;
    std::string long_text_;
};

enum class Scan { number, failed, failed_at_end };

// Where a number's characters come from: a file, or text in memory. next() gives the next
// character or EOF; stop(c, outcome) leaves c for the next read, unless it is white space (which
// every read skips first), and tells an outcome that failed at the end apart.
class FileSource {
public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    int next() { return getc_unlocked(file_); }

    // Putting white space back would change nothing that a later read or the end of a read
    // loop can see, and it spares the stream's lock that ungetc takes (the usual case, after
    // each number of a file).
    Scan stop(int c, Scan outcome) {
        if (c != EOF && !is_space(c)) ungetc(c, file_);
        if (outcome == Scan::failed && c == EOF) return Scan::failed_at_end;
        return outcome;
    }

private:
    std::FILE* file_;
};

class MemorySource {
public:
    MemorySource(const char* begin, const char* end) : next_(begin), end_(end) {}
    int next() { return next_ < end_ ? static_cast<unsigned char>(*next_++) : EOF; }
    Scan stop(int c, Scan outcome) {
        if (c != EOF && !is_space(c)) --next_;
        if (outcome == Scan::failed && c == EOF) return Scan::failed_at_end;
        return outcome;
    }
    const char* position() const { return next_; }

private:
    const char* next_;
    const char* end_;
};

// The accepted characters of a number in memory follow each other there (a dropped exponent
// mark only ever comes last), so its length is all that needs keeping.
class TextLength {
public:
    void push(int /*c*/) { ++size_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

template <class Source>
int skip_space(Source& in) {
    int c = in.next();
    while (is_space(c)) c = in.next();
    return c;
}

template <class Source, class Text>
int take_sign(Source& in, int c, Text& text) {
    if (c != '+' && c != '-') return c;
    text.push(c);
    return in.next();
}

// Takes the longest text that fits the number syntax into `text`, white space before it skipped.
template <class Source, class Text>
Scan scan_real(Source& in, Text& text) {
    int c = take_sign(in, skip_space(in), text);
    bool has_digit = false;
    for (; is_digit(c); c = in.next()) {
        text.push(c);
        has_digit = true;
    }
    if (c == '.') {
        text.push(c);
        for (c = in.next(); is_digit(c); c = in.next()) {
            text.push(c);
            has_digit = true;
        }
    }
    if (!has_digit) return in.stop(c, Scan::failed);

    if (c == 'e' || c == 'E') {
        c = in.next();
        int sign = 0;
        if (c == '+' || c == '-') {
            sign = c;
            c = in.next();
        }
        // A mark (and sign) with no digits after it is consumed and left out of the value.
        if (is_digit(c)) {
            text.push('e');
            if (sign != 0) text.push(sign);
            for (; is_digit(c); c = in.next()) text.push(c);
        }
    }
    return in.stop(c, Scan::number);
}

Scan scan_integer(FileSource& in, std::int32_t& value) {
    int c = skip_space(in);
    bool negative = c == '-';
    if (c == '+' || c == '-') c = in.next();
    if (!is_digit(c)) return in.stop(c, Scan::failed);

    // Accumulate the magnitude, holding it at one past the 32-bit range so every digit is
    // consumed without overflow.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; is_digit(c); c = in.next()) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) magnitude = limit;
    }
    std::int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value > std::numeric_limits<std::int32_t>::max()) {
        signed_value = std::numeric_limits<std::int32_t>::max();
    }
    value = static_cast<std::int32_t>(signed_value);
    return in.stop(c, Scan::number);
}

// Converts text already checked against the syntax. from_chars rounds correctly and is fast;
// for a value beyond the double range it stores nothing, and strtod then gives the signed
// infinity or the zero.
double convert(NumberText& text) {
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    const char* digits = *begin == '+' ? begin + 1 : begin;
    double value = 0.0;
    auto result = std::from_chars(digits, end, value);
    if (result.ec == std::errc{} && result.ptr == end) return value;
    return std::strtod(begin, nullptr);
}

// The usual number in one pass: where the text at `next` is a number that white space or the
// end follows, of at most 18 significant digits making a whole number w below 2^53, with a
// power of ten k within +-22, both w and 10^|k| are doubles exactly, and their one correctly
// rounded product or quotient is the number's correctly rounded value (the fast case of every
// correct conversion). Then `value` is set, `next` moves past the number and the result is
// true; anything else is left to the full scan.
bool scan_usual_number(const char*& next, const char* end, double& value) {
    constexpr int max_digits = 19;
    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    constexpr int max_exponent_digits = 4;
    auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10u; };
    const char* c = next;
    const bool negative = c < end && *c == '-';
    if (c < end && (*c == '+' || *c == '-')) ++c;
    std::uint64_t w = 0;
    int kept = 0;
    int power = 0;
    bool any_digit = false;
    auto take = [&](bool after_point) {
        for (; c < end && digit(*c); ++c) {
            any_digit = true;
            if (after_point) --power;
            if (kept == 0 && *c == '0') continue;
            ++kept;
            w = w * 10 + static_cast<std::uint64_t>(*c - '0');
            if (kept == max_digits) return;
        }
    };
    take(false);
    if (c < end && *c == '.') {
        ++c;
        take(true);
    }
    if (!any_digit || kept >= max_digits) return false;
    if (c < end && (*c == 'e' || *c == 'E')) {
        ++c;
        const bool negative_power = c < end && *c == '-';
        if (c < end && (*c == '+' || *c == '-')) ++c;
        const char* first = c;
        int given = 0;
        for (; c < end && digit(*c) && c - first < max_exponent_digits; ++c) {
            given = given * 10 + (*c - '0');
        }
        if (c == first) return false;
        power += negative_power ? -given : given;
    }
    if (c < end && !is_space(static_cast<unsigned char>(*c))) return false;
    if (w >= exact_limit || power > max_exact_power_of_ten || power < -max_exact_power_of_ten)
        return false;
    const auto whole = static_cast<double>(w);
    value = power >= 0 ? whole * exact_powers_of_ten[power] : whole / exact_powers_of_ten[-power];
    if (negative) value = -value;
    next = c;
    return true;
}

// The form of printf's "%.7e", [-]d.ddddddde[+-]dd followed by white space or the end, at fixed
// places: its eight digits taken as one whole number from a word of them in a few operations
// (each byte less '0', then pairs, fours and eights combined by multiplication), then as
// scan_usual_number. The records this program and its companions write are all of this form.
bool scan_printed_number(const char*& next, const char* end, double& value) {
    if constexpr (std::endian::native != std::endian::little) return false;
    const char* c = next;
    const bool negative = *c == '-';
    if (negative) ++c;
    if (end - c < 13) return false;
    auto digit = [](char x) { return static_cast<unsigned>(x - '0') < 10u; };
    if (!digit(c[0]) || c[1] != '.' || (c[9] != 'e' && c[9] != 'E') ||
        (c[10] != '+' && c[10] != '-') || !digit(c[11]) || !digit(c[12])) {
        return false;
    }
    if (end - c > 13 && !is_space(static_cast<unsigned char>(c[13]))) return false;
    // The point's byte, lowest in the word, replaced by the first digit: the eight digits in
    // order, the first in the lowest byte.
    std::uint64_t word = 0;
    std::memcpy(&word, c + 1, sizeof word);
    word = (word & ~std::uint64_t{0xFF}) | static_cast<unsigned char>(c[0]);
    constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t zeros = 0x3030303030303030;
    if ((word & high) != zeros || ((word + 0x0606060606060606) & high) != zeros) return false;
    word -= zeros;
    word = word * 10 + (word >> 8);
    constexpr std::uint64_t pairs = 0x000000FF000000FF;
    word = (((word & pairs) * (100 + (std::uint64_t{1000000} << 32))) +
            (((word >> 16) & pairs) * (1 + (std::uint64_t{10000} << 32)))) >>
           32;
    const int given = (c[11] - '0') * 10 + (c[12] - '0');
    const int power = (c[10] == '-' ? -given : given) - 7;
    if (power > max_exact_power_of_ten || power < -max_exact_power_of_ten) return false;
    const auto whole = static_cast<double>(word);
    value = power >= 0 ? whole * exact_powers_of_ten[power] : whole / exact_powers_of_ten[-power];
    if (negative) value = -value;
    next = c + 13;
    return true;
}

// The same for a number's text in memory, where the conversion needs no copy of it.
double convert(const char* begin, std::size_t length) {
    const char* end = begin + length;
    double value = 0.0;
    const char* digits = *begin == '+' ? begin + 1 : begin;
    auto result = std::from_chars(digits, end, value);
    if (result.ec == std::errc{} && result.ptr == end) return value;
    NumberText text;
    for (const char* c = begin; c < end; ++c) text.push(*c);
    return convert(text);
}

int failed_result(Scan outcome, int converted) {
    return converted == 0 && outcome == Scan::failed_at_end ? end_of_input : converted;
}

}  // namespace

int read_numbers(std::FILE* file, std::int32_t& target) {
    FileSource in(file);
    Scan outcome = scan_integer(in, target);
    return outcome == Scan::number ? 1 : failed_result(outcome, 0);
}

int read_numbers(std::FILE* file, std::span<double* const> targets) {
    FileSource in(file);
    NumberText text;
    int converted = 0;
    for (double* target : targets) {
        text.clear();
        Scan outcome = scan_real(in, text);
        if (outcome != Scan::number) return failed_result(outcome, converted);
        *target = convert(text);
        ++converted;
    }
    return converted;
}

TextNumbers read_text_numbers(std::string_view text, std::span<double> out) {
    const char* next = text.data();
    const char* const end = next + text.size();
    TextNumbers read;
    for (;;) {
        while (next < end && is_space(static_cast<unsigned char>(*next))) ++next;
        if (next == end) break;
        if (read.count == out.size()) {
            read.stop = TextNumbers::Stop::full;
            break;
        }
        if (scan_printed_number(next, end, out[read.count]) ||
            scan_usual_number(next, end, out[read.count])) {
            ++read.count;
            continue;
        }
        // The scan starts on the number's first character, where its accepted text begins.
        MemorySource in(next, end);
        TextLength length;
        if (scan_real(in, length) != Scan::number) {
            read.stop = TextNumbers::Stop::not_a_number;
            break;
        }
        out[read.count++] = convert(next, length.size());
        next = in.position();
    }
    read.read = static_cast<std::size_t>(next - text.data());
    return read;
}

}  // namespace wavetrak
