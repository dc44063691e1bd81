#include "fit/fast/fast_misfit.h"

#include <cmath>
#include <vector>

#ifdef WAVETRAK_HAVE_SLEEF
#include <dlfcn.h>
#endif

namespace wavetrak {

#ifdef WAVETRAK_HAVE_SLEEF
double sum_of_squares_avx512(const double*, const double*, int, int, const Component&);
double sum_of_squares_avx2(const double*, const double*, int, int, const Component&);
double sum_of_squares_sse2(const double*, const double*, int, int, const Component&);
void block_floors_avx512(const double*, const double*, int, const TrialBlock&, const FloorTerms&,
                         double*);
void block_floors_avx2(const double*, const double*, int, const TrialBlock&, const FloorTerms&,
                       double*);
void block_floors_sse2(const double*, const double*, int, const TrialBlock&, const FloorTerms&,
                       double*);
bool load_sines_avx512(void* library);
bool load_sines_avx2(void* library);
bool load_sines_sse2(void* library);

// SLEEF is loaded on first use, not linked: loading its 2 MB at start-up would cost every run,
// and a small one never takes the fast path. Where it cannot be loaded the search takes the
// exact path alone, with the same results.
std::span<const FastKernel> fast_kernels() {
    static const std::vector<FastKernel> kernels = [] {
        std::vector<FastKernel> usable;
        void* library = dlopen(WAVETRAK_SLEEF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) library = dlopen(WAVETRAK_SLEEF_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return usable;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && load_sines_avx512(library)) {
            usable.push_back({"avx512", &sum_of_squares_avx512, &block_floors_avx512});
        }
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
            load_sines_avx2(library)) {
            usable.push_back({"avx2", &sum_of_squares_avx2, &block_floors_avx2});
        }
        if (load_sines_sse2(library))
            usable.push_back({"sse2", &sum_of_squares_sse2, &block_floors_sse2});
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
// multiply-add). glibc's sin is within 1 ulp and SLEEF's u35 sine within 3.5 ulp of sin(x_i)
// for |x_i| <= 1e15; as |sin| <= 1 an ulp is at most 2^-52, so the two sines s and s' differ
// by at most delta = 8 * 2^-52 (a margin over 4.5 ulp).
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
