#include "fit/fast/fast_misfit.h"

#include <cmath>
#include <vector>

namespace wavetrak {

#ifdef WAVETRAK_HAVE_FAST_KERNELS
double sum_of_squares_avx512(const double*, const double*, int, int, const Component&);
double sum_of_squares_avx2(const double*, const double*, int, int, const Component&);
void block_floors_avx512(const double*, const double*, int, const TrialBlock&, const FloorTerms&,
                         double*);
void block_floors_avx2(const double*, const double*, int, const TrialBlock&, const FloorTerms&,
                       double*);

std::span<const FastKernel> fast_kernels() {
    static const std::vector<FastKernel> kernels = [] {
        std::vector<FastKernel> usable;
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("fma")) return usable;
        if (__builtin_cpu_supports("avx512f")) {
            usable.push_back({"avx512", &sum_of_squares_avx512, &block_floors_avx512});
        }
        if (__builtin_cpu_supports("avx2")) {
            usable.push_back({"avx2", &sum_of_squares_avx2, &block_floors_avx2});
        }
        return usable;
    }();
    return kernels;
}
#else
std::span<const FastKernel> fast_kernels() { return {}; }
#endif

FastSumOfSquares fast_sum_of_squares() {
    std::span<const FastKernel> kernels = fast_kernels();
    return kernels.empty() ? nullptr : kernels.front().sum_of_squares;
}

FastBlockFloors fast_block_floors() {
    std::span<const FastKernel> kernels = fast_kernels();
    return kernels.empty() ? nullptr : kernels.front().block_floors;
}

// Why the floor holds. Write u = 2^-53 for the unit roundoff and n for n_total.
//
// Both sums see the same arguments x_i = t_i * omega - phase: the kernel rounds the product and
// the difference separately, as the exact loop does (nothing is contracted into a fused
// multiply-add). glibc's sin is within 1 ulp of sin(x_i), at most 2^-52 as |sin| <= 1, and the
// kernel's sine within fast_sine_error (below) for |x_i| <= 1e15, so the two sines s and s'
// differ by at most delta = fast_sine_error + 2^-52.
//
// The kernel's sine. Let y = fl(x / pi) by the product with fl(1/pi), within 2u |x| / pi + 1e-17
// |x| of x / pi; k, the integer nearest y, by adding and taking away 1.5 * 2^52 (exact for
// |y| < 2^51). For |x| <= 1e15, |k - x / pi| <= 0.5 + 0.071, so |x - k pi| <= 1.795. With
// P1 = fl(pi), r1 = fma(-k, P1, x) is exact: for k = 0 it is x; otherwise |x| >= 1.35, so x
// and k P1 are multiples of 2^-52 and so is their difference, of size below 2. Then
// r = fma(-k, P2, r1), P2 = fl(pi - P1), is within u |r| of r1 - k P2, and k P2 within
// |k| |pi - P1 - P2| <= 3.2e14 * 2^-106 of k (pi - P1); so |r - (x - k pi)| <= 2.3e-16 and
// |r| <= 1.8. sin(x) = (-1)^k sin(x - k pi). The Taylor polynomial of degree 17 differs from
// sin(r) by at most |r|^19 / 19! <= 5.9e-13 (Lagrange's remainder); its coefficients rounded
// and its evaluation in Horner's form (z = r^2, eight fused steps, one product and one fused
// step, each rounded once) err by at most 20 u sinh(1.8) <= 6.6e-15. Negation is exact. In all,
// 6.0e-13 < fast_sine_error = 2^-40; the tests hold the kernels to that against the C library's
// sine.
//
// Per point the exact loop forms p = fl(s * A) and d = fl(a - p), the kernel p' and d' alike.
// Then |p - p'| <= |A| (delta + 2.01 u) + 2 eta, with eta = 2^-1075 for a product that
// underflows, and |d - d'| <= |p - p'| + 1.01 u (|d| + |d'|). Over the n_summed points, with
// Y = sqrt(n_summed) (|A| (delta + 2.01 u) + 2 eta), the triangle inequality in the 2-norm
// gives ||d - d'|| <= X = 1.0001 (Y + 2.02 u ||d'||).
//
// A sum of n non-negative terms in any order, each a rounded square, is within a factor
// 1 +- gamma of the true sum of squares, gamma = (n + 2) u / (1 - (n + 2) u); rooted and
// rounded once more the norm is within 1 +- rho, rho = 1.01 (n + 2) u, plus an absolute tau =
// sqrt(n) 1e-161 for squares that underflow. So the kernel's root F gives
// ||d'|| >= F / (1 + rho) - tau and ||d'|| <= M = F / (1 - rho) + tau.
//
// The exact error over all points is at least the norm over the summed ones (the terms are
// squares), so E >= (1 - rho) ||d|| - tau >= (1 - rho) (F / (1 + rho) - tau - X) - tau,
// with X taken at ||d'|| = M. Evaluating this takes a handful of roundings; the factor
// (1 - 1e-12) covers them. A trial whose floor is at least the error to beat cannot be
// accepted, so it is rejected without the exact sum.
FloorTerms floor_terms(int n_summed, int n_total) {
    constexpr double u = 0x1p-53;
    const double rho = 1.01 * (static_cast<double>(n_total) + 2.0) * u;
    return {.one_minus_rho = 1.0 - rho,
            .one_plus_rho = 1.0 + rho,
            .tau = std::sqrt(static_cast<double>(n_total)) * 1e-161,
            .root_summed = std::sqrt(static_cast<double>(n_summed))};
}

double exact_error_floor(double fast_sum, int n_summed, int n_total, double amp) {
    return certified_floor(fast_sum, std::fabs(amp), floor_terms(n_summed, n_total),
                           [](double x) { return std::sqrt(x); });
}

}  // namespace wavetrak
