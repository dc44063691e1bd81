#pragma once

#include <span>

#include "pool/worker_pool.h"

namespace wavetrak {

// The least-squares amplitude spectrum of uneven times in O(N log N): the same amplitudes as
// least_squares_amplitudes (at hz = f0 + j * df, j = 0 .. out.size() - 1, of `values` as they are),
// from the sums sum y cos, sum y sin at each frequency and sum cos, sum sin at twice it, each
// taken by nonuniform_sums. Alongside each amplitude A_j a bound on its error:
//   |dA| <= 2 (e sum|y| + e N A / 2) / lambda,  lambda = (N - |W| - e N) / 2,
// where e is nonuniform_sum_error, W the sum of exp(-2 pi i 2 f tau) and lambda the smaller
// eigenvalue of the 2 x 2 normal matrix (its eigenvalues are (N -+ |W|) / 2): the error of the
// right-hand side and of the matrix, passed through the inverse, with a factor 2 for the
// second-order terms. Infinite where lambda is not above 0 (sine and cosine alike).
// From f0 above 0 the sums are turned to start there, so a narrow window costs an FFT of its
// own width, not of the grid from 0 Hz. With `weights` (1 / sigma^2 a point) the fit is weighted
// least squares: every sum takes each point's weight, N becomes the weights' sum and sum|y|
// sum|w y| in the bound.
void fast_least_squares_amplitudes(std::span<const double> times, std::span<const double> values,
                                   double f0, double df, std::span<double> out,
                                   std::span<double> bound, std::span<const double> weights = {});

// The local maxima that are exact: the amplitude is computed again from the direct sums at each
// frequency that may be one of the `peaks` highest local maxima (above a thousandth of the
// highest), given the bounds: every point that the bounds cannot rule out as a local maximum and
// whose upper bound reaches the peaks-th highest lower bound of those (at most 4 * peaks, the
// highest upper bounds, should the bounds leave more in doubt). Its bound becomes 0.
// Returns how many were computed again. `weights` as for fast_least_squares_amplitudes.
inline constexpr int exact_peaks = 64;
int make_peaks_exact(std::span<const double> times, std::span<const double> values, double df,
                     std::span<double> amplitude, std::span<double> bound, WorkerPool& pool,
                     std::span<const double> weights = {});

}  // namespace wavetrak
