// One kernel, compiled once per vector unit: the build defines WAVETRAK_KERNEL_AVX512,
// WAVETRAK_KERNEL_AVX2 or WAVETRAK_KERNEL_SSE2 and gives this unit alone that unit's flags.
// The arithmetic is the exact loop's, lane by lane; only the sine and the order of the
// additions differ.
#include <immintrin.h>
#include <sleef.h>

#include "formats/component.h"

namespace wavetrak {
namespace {

#if defined(WAVETRAK_KERNEL_AVX512)
#define WAVETRAK_KERNEL_NAME sum_of_squares_avx512
struct Lanes {
    using Vector = __m512d;
    static constexpr int width = 8;
    static Vector set(double x) { return _mm512_set1_pd(x); }
    static Vector zero() { return _mm512_setzero_pd(); }
    static Vector load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, Vector v) { _mm512_store_pd(p, v); }
    static Vector add(Vector a, Vector b) { return _mm512_add_pd(a, b); }
    static Vector sub(Vector a, Vector b) { return _mm512_sub_pd(a, b); }
    static Vector mul(Vector a, Vector b) { return _mm512_mul_pd(a, b); }
    static Vector sin(Vector x) { return Sleef_sind8_u35avx512f(x); }
};
#elif defined(WAVETRAK_KERNEL_AVX2)
#define WAVETRAK_KERNEL_NAME sum_of_squares_avx2
struct Lanes {
    using Vector = __m256d;
    static constexpr int width = 4;
    static Vector set(double x) { return _mm256_set1_pd(x); }
    static Vector zero() { return _mm256_setzero_pd(); }
    static Vector load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, Vector v) { _mm256_store_pd(p, v); }
    static Vector add(Vector a, Vector b) { return _mm256_add_pd(a, b); }
    static Vector sub(Vector a, Vector b) { return _mm256_sub_pd(a, b); }
    static Vector mul(Vector a, Vector b) { return _mm256_mul_pd(a, b); }
    static Vector sin(Vector x) { return Sleef_sind4_u35avx2(x); }
};
#elif defined(WAVETRAK_KERNEL_SSE2)
#define WAVETRAK_KERNEL_NAME sum_of_squares_sse2
struct Lanes {
    using Vector = __m128d;
    static constexpr int width = 2;
    static Vector set(double x) { return _mm_set1_pd(x); }
    static Vector zero() { return _mm_setzero_pd(); }
    static Vector load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, Vector v) { _mm_store_pd(p, v); }
    static Vector add(Vector a, Vector b) { return _mm_add_pd(a, b); }
    static Vector sub(Vector a, Vector b) { return _mm_sub_pd(a, b); }
    static Vector mul(Vector a, Vector b) { return _mm_mul_pd(a, b); }
    static Vector sin(Vector x) { return Sleef_sind2_u35sse2(x); }
};
#else
#error "define the vector unit of this kernel"
#endif

}  // namespace

double WAVETRAK_KERNEL_NAME(const double* time, const double* amplitude, int first, int last,
                            const Component& trial) {
    using V = Lanes;
    constexpr int width = V::width;
    const V::Vector omega = V::set(trial.omega);
    const V::Vector phase = V::set(trial.phase);
    const V::Vector amp = V::set(trial.amp);
    V::Vector sum0 = V::zero();
    V::Vector sum1 = V::zero();
    int i = first;
    for (; i + 2 * width - 1 <= last; i += 2 * width) {
        V::Vector x0 = V::sub(V::mul(V::load(time + i), omega), phase);
        V::Vector x1 = V::sub(V::mul(V::load(time + i + width), omega), phase);
        V::Vector d0 = V::sub(V::load(amplitude + i), V::mul(V::sin(x0), amp));
        V::Vector d1 = V::sub(V::load(amplitude + i + width), V::mul(V::sin(x1), amp));
        sum0 = V::add(sum0, V::mul(d0, d0));
        sum1 = V::add(sum1, V::mul(d1, d1));
    }
    alignas(64) double lanes[width];
    V::store(lanes, V::add(sum0, sum1));
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    for (; i <= last; ++i) {
        double d = amplitude[i] - Sleef_sin_u35(time[i] * trial.omega - trial.phase) * trial.amp;
        sum += d * d;
    }
    return sum;
}

}  // namespace wavetrak
