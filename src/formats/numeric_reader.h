#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace wavetrak {

// Result of a read that failed on its first number at the end of the file.
inline constexpr int end_of_input = -1;

// Free-format numeric reader shared by every input file.
//
// Skips white space (bytes 9 to 13 and 32) before each number and takes the longest text that
// fits the number syntax: an optional sign, digits with an optional point ("." only) and at
// least one digit, then - only after a digit - an optional exponent (e or E, optional sign,
// digits). An exponent mark with no digits is consumed and ignored. An integer is a sign and
// digits only; one beyond the 32-bit range saturates. The character after a number is left
// unread, unless it is white space (which the next read would skip). A converted number is
// stored at once; a target whose number fails keeps its value.
//
// Returns the count of numbers converted, or end_of_input when the first number fails at the
// end of the file.
int read_numbers(std::FILE* file, std::int32_t& target);
int read_numbers(std::FILE* file, std::span<double* const> targets);

// What read_text_numbers found: how many numbers, how far it read (to the end; to the next
// number, where `out` was full; to the text that is not a number) and why it stopped there.
struct TextNumbers {
    enum class Stop { end, full, not_a_number };
    std::size_t count = 0;
    std::size_t read = 0;
    Stop stop = Stop::end;
};

// The numbers of `text`, read one after another as read_numbers reads them from a file, into
// `out`, until the text ends, `out` is full or text is met that is not a number (the reader of
// a file then says where). The text must end where a number cannot go on: before white space or
// at the end of the input.
TextNumbers read_text_numbers(std::string_view text, std::span<double> out);

}  // namespace wavetrak
