// One kernel, compiled once per vector unit: the build defines WAVETRAK_KERNEL_AVX512 or
// WAVETRAK_KERNEL_AVX2 and gives this unit alone that unit's flags (with FMA). The arithmetic is
// the exact loop's, lane by lane; only the sine and the order of the additions differ. The sine
// is the short polynomial below, inlined into the loops, whose error is bounded in closed form
// (fast_misfit.cpp): the floor needs a bound, not the last bits.
// GCC 12 warns that the placeholder _mm512_undefined_pd() of its own AVX-512 square root and
// maximum is used uninitialized; that operand is fully masked off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "fit/fast/fast_misfit.h"
#include "formats/record.h"

namespace wavetrak {
namespace {

// The lanes of one vector unit: its vector type, its width and its intrinsics' prefix and
// width in bits.
#define WAVETRAK_LANES(vector_type, lane_count, prefix, bits)                                      \
    struct Lanes {                                                                                 \
        using Vector = vector_type;                                                                \
        static constexpr int width = lane_count;                                                   \
        static Vector set(double x) { return prefix##_set1_pd(x); }                                \
        static Vector zero() { return prefix##_setzero_pd(); }                                     \
        static Vector load(const double* p) { return prefix##_loadu_pd(p); }                       \
        static void store(double* p, Vector v) { prefix##_store_pd(p, v); }                        \
        static Vector add(Vector a, Vector b) { return prefix##_add_pd(a, b); }                    \
        static Vector sub(Vector a, Vector b) { return prefix##_sub_pd(a, b); }                    \
        static Vector mul(Vector a, Vector b) { return prefix##_mul_pd(a, b); }                    \
        static Vector fmadd(Vector a, Vector b, Vector c) { return prefix##_fmadd_pd(a, b, c); }   \
        static Vector fnmadd(Vector a, Vector b, Vector c) { return prefix##_fnmadd_pd(a, b, c); } \
        static Vector max(Vector a, Vector b) { return prefix##_max_pd(a, b); }                    \
        static Vector sqrt(Vector a) { return prefix##_sqrt_pd(a); }                               \
        /* s negated where the integer in the low bits of `shifted` is odd */                      \
        static Vector negate_if_odd(Vector s, Vector shifted) {                                    \
            const auto sign = prefix##_slli_epi64(prefix##_castpd_si##bits(shifted), 63);          \
            return prefix##_castsi##bits##_pd(                                                     \
                prefix##_xor_si##bits(prefix##_castpd_si##bits(s), sign));                         \
        }                                                                                          \
    }

#if defined(WAVETRAK_KERNEL_AVX512)
#define WAVETRAK_KERNEL_NAME sum_of_squares_avx512
#define WAVETRAK_BLOCK_NAME block_floors_avx512
WAVETRAK_LANES(__m512d, 8, _mm512, 512);
#elif defined(WAVETRAK_KERNEL_AVX2)
#define WAVETRAK_KERNEL_NAME sum_of_squares_avx2
#define WAVETRAK_BLOCK_NAME block_floors_avx2
WAVETRAK_LANES(__m256d, 4, _mm256, 256);
#else
#error "define the vector unit of this kernel"
#endif

// One lane, for the points left over after the last whole vectors.
struct OneLane {
    using Vector = double;
    static Vector set(double x) { return x; }
    static Vector add(Vector a, Vector b) { return a + b; }
    static Vector sub(Vector a, Vector b) { return a - b; }
    static Vector mul(Vector a, Vector b) { return a * b; }
    static Vector fmadd(Vector a, Vector b, Vector c) { return std::fma(a, b, c); }
    static Vector fnmadd(Vector a, Vector b, Vector c) { return std::fma(-a, b, c); }
    static Vector negate_if_odd(Vector s, Vector shifted) {
        const auto sign = std::bit_cast<std::uint64_t>(shifted) << 63;
        return std::bit_cast<double>(std::bit_cast<std::uint64_t>(s) ^ sign);
    }
};

// The sine's constants: 1.5 * 2^52, whose sum with y < 2^51 in size rounds y to an integer in
// its low bits; 1/pi; pi split in two, the first part its double; the Taylor coefficients of
// sin(r) = r + r z (c3 + c5 z + ... + c17 z^7), z = r^2, the highest first.
constexpr double shifter = 0x1.8p52;
constexpr double inverse_pi = 0.31830988618379067154;
constexpr double pi_high = 3.141592653589793116;
constexpr double pi_low = 1.2246467991473532072e-16;
constexpr double taylor[] = {
    1.0 / 355687428096000.0, -1.0 / 1307674368000.0, 1.0 / 6227020800.0, -1.0 / 39916800.0,
    1.0 / 362880.0,          -1.0 / 5040.0,          1.0 / 120.0,        -1.0 / 6.0};

// sin(x) within fast_sine_error for |x| <= fast_sine_range: x less the nearest multiple k pi
// (the first product subtracted exactly by the fused multiply-add), the polynomial of degree
// 17 at the rest, negated for odd k.
template <class V>
typename V::Vector bounded_sine(typename V::Vector x) {
    using Vector = typename V::Vector;
    const Vector shifted = V::add(V::mul(x, V::set(inverse_pi)), V::set(shifter));
    const Vector k = V::sub(shifted, V::set(shifter));
    Vector r = V::fnmadd(k, V::set(pi_high), x);
    r = V::fnmadd(k, V::set(pi_low), r);
    const Vector z = V::mul(r, r);
    Vector q = V::set(taylor[0]);
    for (int j = 1; j < static_cast<int>(std::size(taylor)); ++j) {
        q = V::fmadd(q, z, V::set(taylor[j]));
    }
    return V::negate_if_odd(V::fmadd(V::mul(r, z), q, r), shifted);
}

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
        V::Vector d0 = V::sub(V::load(amplitude + i), V::mul(bounded_sine<V>(x0), amp));
        V::Vector d1 = V::sub(V::load(amplitude + i + width), V::mul(bounded_sine<V>(x1), amp));
        sum0 = V::add(sum0, V::mul(d0, d0));
        sum1 = V::add(sum1, V::mul(d1, d1));
    }
    alignas(64) double lanes[width];
    V::store(lanes, V::add(sum0, sum1));
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    for (; i <= last; ++i) {
        double d =
            amplitude[i] - bounded_sine<OneLane>(time[i] * trial.omega - trial.phase) * trial.amp;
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
            V::Vector d = V::sub(a, V::mul(bounded_sine<V>(x), amp[g]));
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
