#pragma once

#include <span>
#include <vector>

namespace wavetrak {

// How far each value may lie from what was measured by the rounding of its digits alone: half
// the unit of the last digit of its shortest decimal form (0.5 for an integer count, 5e-7 for
// 1.23457 from a text record of six digits, some 1e-16 of itself for a double computed to all
// its digits; 0 for a value of 0). A value whose shortest form ends in zeros (2.000 written as
// 2) would seem rounder than its record: each is held to at most ten times the record's median
// (and ten times its own size times the median relative rounding).
std::vector<double> value_roundings(std::span<const double> values);

}  // namespace wavetrak
