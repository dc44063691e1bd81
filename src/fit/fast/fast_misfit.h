#pragma once

#include <span>

#include "formats/record.h"

namespace wavetrak {

// The sum over i = first..last of (amplitude[i] - sin(time[i] * omega - phase) * amp)^2, with
// SLEEF's vector sine of at most 3.5 ulp error (valid for |argument| <= fast_sine_range), the
// products and differences rounded as in the exact sum, and the squares added in whatever
// order the vector lanes like.
using FastSumOfSquares = double (*)(const double* time, const double* amplitude, int first,
                                    int last, const Component& trial);

// Largest |argument| for which the vector sine's error bound holds.
inline constexpr double fast_sine_range = 1e15;

// The kernel for the widest vector unit this processor has (AVX-512, AVX2 with FMA, SSE2),
// chosen once; nullptr where the program was built without SLEEF.
FastSumOfSquares fast_sum_of_squares();

// Every kernel this processor can run, widest first, with its name; none without SLEEF.
struct FastKernel {
    const char* name;
    FastSumOfSquares sum_of_squares;
};
std::span<const FastKernel> fast_kernels();

// A certified lower bound of the exact error of a trial (the root of its exact sum over all
// n_total points, std::sin in index order) from `fast_sum`, the kernel's sum over n_summed of
// those points; `amp` is the trial's amplitude. See the derivation beside the code. Not a
// number when nothing can be said (an infinite or not-a-number sum).
double exact_error_floor(double fast_sum, int n_summed, int n_total, double amp);

}  // namespace wavetrak
