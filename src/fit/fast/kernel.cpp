// One kernel, compiled once per vector unit: the build defines WAVETRAK_KERNEL_AVX512,
// WAVETRAK_KERNEL_AVX2 or WAVETRAK_KERNEL_SSE2 and gives this unit alone that unit's flags.
// The arithmetic is the exact loop's, lane by lane; only the sine and the order of the
// additions differ. SLEEF's sines are looked up in the library loaded at run time (see
// fast_misfit.cpp), so a run that never takes the fast path never loads it.
#include <dlfcn.h>
// GCC 12 warns that the placeholder _mm512_undefined_pd() of its own AVX-512 square root and
// maximum is used uninitialized; that operand is fully masked off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <sleef.h>

#include "fit/fast/fast_misfit.h"
#include "formats/record.h"

namespace wavetrak {
namespace {

// The lanes of one vector unit: its vector type, its width, its intrinsics' prefix and the name
// of SLEEF's sine of at most 3.5 ulp for it.
#define WAVETRAK_LANES(vector_type, lane_count, prefix, vector_sin_name)        \
    struct Lanes {                                                              \
        using Vector = vector_type;                                             \
        static constexpr int width = lane_count;                                \
        static constexpr const char* sine_name = vector_sin_name;               \
        static Vector set(double x) { return prefix##_set1_pd(x); }             \
        static Vector zero() { return prefix##_setzero_pd(); }                  \
        static Vector load(const double* p) { return prefix##_loadu_pd(p); }    \
        static void store(double* p, Vector v) { prefix##_store_pd(p, v); }     \
        static Vector add(Vector a, Vector b) { return prefix##_add_pd(a, b); } \
        static Vector sub(Vector a, Vector b) { return prefix##_sub_pd(a, b); } \
        static Vector mul(Vector a, Vector b) { return prefix##_mul_pd(a, b); } \
        static Vector max(Vector a, Vector b) { return prefix##_max_pd(a, b); } \
        static Vector sqrt(Vector a) { return prefix##_sqrt_pd(a); }            \
    }

#if defined(WAVETRAK_KERNEL_AVX512)
#define WAVETRAK_KERNEL_NAME sum_of_squares_avx512
#define WAVETRAK_BLOCK_NAME block_floors_avx512
#define WAVETRAK_LOAD_NAME load_sines_avx512
WAVETRAK_LANES(__m512d, 8, _mm512, "Sleef_sind8_u35avx512f");
#elif defined(WAVETRAK_KERNEL_AVX2)
#define WAVETRAK_KERNEL_NAME sum_of_squares_avx2
#define WAVETRAK_BLOCK_NAME block_floors_avx2
#define WAVETRAK_LOAD_NAME load_sines_avx2
WAVETRAK_LANES(__m256d, 4, _mm256, "Sleef_sind4_u35avx2");
#elif defined(WAVETRAK_KERNEL_SSE2)
#define WAVETRAK_KERNEL_NAME sum_of_squares_sse2
#define WAVETRAK_BLOCK_NAME block_floors_sse2
#define WAVETRAK_LOAD_NAME load_sines_sse2
WAVETRAK_LANES(__m128d, 2, _mm, "Sleef_sind2_u35sse2");
#else
#error "define the vector unit of this kernel"
#endif

// SLEEF's sines, set once by the loader before the kernel is first offered.
Lanes::Vector (*vector_sine)(Lanes::Vector) = nullptr;
double (*scalar_sine)(double) = nullptr;

}  // namespace

bool WAVETRAK_LOAD_NAME(void* library) {
    vector_sine =
        reinterpret_cast<Lanes::Vector (*)(Lanes::Vector)>(dlsym(library, Lanes::sine_name));
    scalar_sine = reinterpret_cast<double (*)(double)>(dlsym(library, "Sleef_sin_u35"));
    return vector_sine != nullptr && scalar_sine != nullptr;
}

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
        V::Vector d0 = V::sub(V::load(amplitude + i), V::mul(vector_sine(x0), amp));
        V::Vector d1 = V::sub(V::load(amplitude + i + width), V::mul(vector_sine(x1), amp));
        sum0 = V::add(sum0, V::mul(d0, d0));
        sum1 = V::add(sum1, V::mul(d1, d1));
    }
    alignas(64) double lanes[width];
    V::store(lanes, V::add(sum0, sum1));
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    for (; i <= last; ++i) {
        double d = amplitude[i] - scalar_sine(time[i] * trial.omega - trial.phase) * trial.amp;
        sum += d * d;
    }
    return sum;
}

// The trials of a block side by side, a lane each, every point in index order: the same
// products and differences per lane as the exact loop, only the sine differs. Each lane's sum
// ends as its certified floor.
void WAVETRAK_BLOCK_NAME(const double* time, const double* amplitude, int n,
                         const TrialBlock& block, const FloorTerms& terms, double* floors) {
    using V = Lanes;
    constexpr int groups = trial_block / V::width;
    static_assert(groups * V::width == trial_block, "a block fills whole vectors");
    V::Vector omega[groups], phase[groups], amp[groups], sum[groups];
    for (int g = 0; g < groups; ++g) {
        omega[g] = V::load(block.omega + g * V::width);
        phase[g] = V::load(block.phase + g * V::width);
        amp[g] = V::load(block.amp + g * V::width);
        sum[g] = V::zero();
    }
    for (int i = 0; i < n; ++i) {
        const V::Vector t = V::set(time[i]);
        const V::Vector a = V::set(amplitude[i]);
        for (int g = 0; g < groups; ++g) {
            V::Vector x = V::sub(V::mul(t, omega[g]), phase[g]);
            V::Vector d = V::sub(a, V::mul(vector_sine(x), amp[g]));
            sum[g] = V::add(sum[g], V::mul(d, d));
        }
    }
    for (int g = 0; g < groups; ++g) {
        const V::Vector size = V::max(amp[g], V::sub(V::zero(), amp[g]));
        V::store(floors + g * V::width,
                 certified_floor(sum[g], size, terms, [](V::Vector v) { return V::sqrt(v); }));
    }
}

}  // namespace wavetrak
