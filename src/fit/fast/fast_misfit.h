#pragma once

#include <span>

#include "formats/record.h"

namespace wavetrak {

// The sum over i = first..last of (amplitude[i] - sin(time[i] * omega - phase) * amp)^2, with
// the kernel's vector sine, within fast_sine_error of the sine (for |argument| <=
// fast_sine_range), the products and differences rounded as in the exact sum, and the squares
// added in whatever order the vector lanes like.
using FastSumOfSquares = double (*)(const double* time, const double* amplitude, int first,
                                    int last, const Component& trial);

// Trials side by side, so that a vector lane holds one trial: on a short signal one trial gives
// too few points to fill the lanes, a block of trials fills them.
inline constexpr int trial_block = 16;
struct TrialBlock {
    alignas(64) double amp[trial_block];
    alignas(64) double omega[trial_block];
    alignas(64) double phase[trial_block];
};

struct FloorTerms;

// For each trial k of the block, the certified floor (certified_floor, below) of its exact error
// over the n points, from the sum over i = 0..n-1 of
// (amplitude[i] - sin(time[i] * omega[k] - phase[k]) * amp[k])^2 with the vector sine, the
// products and differences rounded as in the exact sum; into floors[0..trial_block). `terms` are
// floor_terms(n, n).
using FastBlockFloors = void (*)(const double* time, const double* amplitude, int n,
                                 const TrialBlock& block, const FloorTerms& terms, double* floors);

// Largest |argument| for which the vector sine's error bound holds, and that bound.
inline constexpr double fast_sine_range = 1e15;
inline constexpr double fast_sine_error = 0x1p-40;

// The kernel for the widest vector unit this processor has (AVX-512 or AVX2, with FMA), chosen
// once; nullptr where it has neither or the program was built without the kernels.
FastSumOfSquares fast_sum_of_squares();

// The block kernel of the same vector unit; nullptr where there is none.
FastBlockFloors fast_block_floors();

// Every kernel this processor can run, widest first, with its name; none where there is none.
struct FastKernel {
    const char* name;
    FastSumOfSquares sum_of_squares;
    FastBlockFloors block_floors;
};
std::span<const FastKernel> fast_kernels();

// The terms of the floor below that depend only on the counts of points.
struct FloorTerms {
    double one_minus_rho = 0;
    double one_plus_rho = 0;
    double tau = 0;
    double root_summed = 0;
};
FloorTerms floor_terms(int n_summed, int n_total);

// A certified lower bound of the exact error of a trial (the root of its exact sum over all
// n_total points, std::sin in index order) from `fast_sum`, the kernel's sum over n_summed of
// those points; `abs_amp` is the size of the trial's amplitude. See the derivation beside
// floor_terms. Not a number when nothing can be said (an infinite or not-a-number sum). Written
// once for a double and for a vector of them (GCC's vector types take these operators lane by
// lane, each rounded as the scalar one), so both give the same floor bit for bit.
template <class Real, class Root>
Real certified_floor(Real fast_sum, Real abs_amp, const FloorTerms& t, Root root) {
    constexpr double u = 0x1p-53;
    constexpr double delta = fast_sine_error + 0x1p-52;
    constexpr double eta = 0x1p-1074;
    const Real fast = root(fast_sum);
    const Real y = t.root_summed * (abs_amp * (delta + 2.01 * u) + 2.0 * eta);
    const Real upper = fast / t.one_minus_rho + t.tau;
    const Real x = 1.0001 * (y + 2.02 * u * upper);
    const Real floor = t.one_minus_rho * (fast / t.one_plus_rho - t.tau - x) - t.tau;
    return floor * (1.0 - 1e-12);
}

double exact_error_floor(double fast_sum, int n_summed, int n_total, double amp);

}  // namespace wavetrak
