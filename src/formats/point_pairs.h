#pragma once

#include <cstdio>
#include <span>

namespace wavetrak {

// Point table capacity. Tables are indexed from 1, so a table of N slots holds N - 1 values.
inline constexpr int point_slots = 200000;
inline constexpr int max_points = point_slots - 1;

// Pairs of time and value into times[1..] and values[1..], at most max_points, until the first
// read that converts no number; a pair cut short keeps 0.0 for its value. Says on
// `diagnostics` where reading stopped early, or that points beyond the limit were left out.
// Returns the number of pairs read.
int read_point_pairs(std::FILE* file, const char* file_name, std::FILE* diagnostics,
                     std::span<double, point_slots> times, std::span<double, point_slots> values);

}  // namespace wavetrak
