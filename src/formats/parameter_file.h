#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "formats/read_diagnostics.h"
#include "formats/record.h"

namespace wavetrak {

// The most frequency cases the program reads.
inline constexpr int max_cases = 1999;

// What the parameter file gives.
struct Parameters {
    std::int32_t n_trials = 0;  // 0 when it cannot be read
    std::vector<Band> bands;    // one per case, at most max_cases; none when the count is unread
    double f_max = 0.0;         // the largest centre frequency
    int n_cases() const { return static_cast<int>(bands.size()); }
};

// Parameter file: the trial count, the case count, then a centre frequency and a half-width per
// case. The dialogue's questions go to `transcript` in the order the program prints them,
// unless it is null. Mistakes that the reading passes over are named on `diagnostics`.
Parameters read_parameters(std::FILE* file, const char* file_name, std::FILE* transcript,
                           const Diagnostics& diagnostics);

// The questions read_parameters prints for a file of `n_cases` cases, for a caller that has the
// parameters without a file.
void print_parameter_questions(std::FILE* transcript, int n_cases);

}  // namespace wavetrak
