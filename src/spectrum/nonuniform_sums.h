#pragma once

#include <complex>
#include <span>

namespace wavetrak {

// F(k) = sum_i w_i exp(-2 pi i (k0 + k) s_i), k = 0 .. out.size() - 1, for real weights w_i (all
// 1 where `w` is empty) at
// real positions s_i (in cycles) and a real first mode k0 (a window from f0 is k0 = f0 / df), by
// Gaussian gridding onto an
// FFT (Greengard & Lee, SIAM Review 46, 2004): each weight is spread over the 2 * spread_points
// nearest points of a grid of at least twice the modes, the grid transformed by FFTW, and each
// mode divided by the Gaussian's transform. Cost: 2 * spread_points complex multiply-adds a
// point and one FFT of about 2 * out.size() points, against out.size() rotations a point for
// the direct sums.
//
// Accuracy: every F(k) is within nonuniform_sum_error * sum_i |w_i| of the exact sum. With
// grid ratio R = 2 and the Gaussian's width tau = pi * spread / (M^2 R (R - 1/2)), both the
// Gaussian cut off past `spread` grid points and its aliases from the next period are below
// exp(-3 pi spread / 4) of its peak; dividing by the transform at the outermost mode |k| = M/2
// multiplies that by exp(M^2 tau / 4) = exp(pi spread / 12), which leaves exp(-2 pi spread / 3),
// 1.2e-11 for spread = 12, times a factor of a few for the sum over the nearby grid points.
// The bound allows four times that for the factor and for rounding (direct sums in long double
// on random points and weights give at most 2e-12); the tests hold it against direct sums.
inline constexpr int spread_points = 12;
inline constexpr double nonuniform_sum_error = 5e-11;

void nonuniform_sums(std::span<const double> s, std::span<const double> w, double first_mode,
                     std::span<std::complex<double>> out);

}  // namespace wavetrak
