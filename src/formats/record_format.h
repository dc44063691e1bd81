#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace wavetrak {

// Longest record format_record writes: a line break, a blank, two numbers of at most 15
// characters ("-1.0000000e+308") and the separator " \t ".
inline constexpr std::size_t max_record_length = 2 + 15 + 3 + 15;

// Writes the record "\n %14.7e \t %14.7e" of a time and a value to `out`, byte for byte what
// printf writes, and returns its length. std::to_chars with a precision is defined to give
// printf's digits and rounding, and is several times faster.
std::size_t format_record(char* out, double time, double value);

// The records "\n %14.7e \t %14.7e" of one time with two values, into `first` and `second`, the
// time formatted once for both; returns their lengths.
std::array<std::size_t, 2> format_record_pair(char* first, char* second, double time,
                                              double first_value, double second_value);

// Longest field of a record, with its separator: " \t " and "-1.0000000e+308".
inline constexpr std::size_t max_field_length = 3 + 15;

// A record of any number of columns, "\n %14.7e \t %14.7e \t ...", as printf writes it;
// returns its length, at most 2 + values.size() * max_field_length.
std::size_t format_columns(char* out, std::span<const double> values);

}  // namespace wavetrak
