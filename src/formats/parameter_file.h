#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace wavetrak {

// Band table capacity. Tables are indexed from 1, so a table of N slots holds N - 1 values.
inline constexpr int case_slots = 2000;
inline constexpr int max_cases = case_slots - 1;

// What the parameter file gives besides its bands.
struct ParameterCounts {
    std::int32_t n_trials = 0;  // kept as it was when it cannot be read
    std::int32_t n_cases = 0;   // 0 when it cannot be read, at most max_cases
    double f_max = 0.0;         // the largest centre frequency
};

// Parameter file: the trial count, the case count, then a centre frequency and a half-width per
// case, into `counts` and band_low[1..n_cases], band_high[1..n_cases]. The dialogue's questions
// go to `transcript` in the order the program prints them, unless it is null. Mistakes that
// the reading passes over are named on `diagnostics`.
void read_parameters(std::FILE* file, const char* file_name, std::FILE* transcript,
                     std::FILE* diagnostics, ParameterCounts& counts,
                     std::span<double, case_slots> band_low,
                     std::span<double, case_slots> band_high);

}  // namespace wavetrak
