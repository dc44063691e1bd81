// Compiled with the vector flags of its unit; the arithmetic is the exact loop's, lane by lane.
#include <immintrin.h>
#include <sleef.h>

#include "fit/component.h"

namespace wavetrak {

// Sums the squared misfit of the trial over points first to last, both included, in two
// accumulators of four lanes; an empty range gives 0.0. The additions run in another order than an
// index-order sum, so the last bits may differ from it.
double sum_of_squares_avx2(const double* time, const double* amplitude, int first, int last,
                            const Component& trial) {
    constexpr int width = 4;
    const __m256d omega = _mm256_set1_pd(trial.omega);
    const __m256d phase = _mm256_set1_pd(trial.phase);
    const __m256d amp = _mm256_set1_pd(trial.amp);
    __m256d sum0 = _mm256_setzero_pd();
    __m256d sum1 = _mm256_setzero_pd();
    int i = first;
    // Each pass needs eight whole points: with first 0 and last 20 it takes 0 to 15 and leaves 16
    // to 20 to the scalar loop.
    for (; i + 2 * width - 1 <= last; i += 2 * width) {
        __m256d x0 = _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(time + i), omega), phase);
        __m256d x1 = _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(time + i + width), omega), phase);
        __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(amplitude + i),
                                _mm256_mul_pd(Sleef_sind4_u35avx2(x0), amp));
        __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(amplitude + i + width),
                                _mm256_mul_pd(Sleef_sind4_u35avx2(x1), amp));
        sum0 = _mm256_add_pd(sum0, _mm256_mul_pd(d0, d0));
        sum1 = _mm256_add_pd(sum1, _mm256_mul_pd(d1, d1));
    }
    // The aligned store below needs an address that is a multiple of 32.
    alignas(64) double lanes[width];
    _mm256_store_pd(lanes, _mm256_add_pd(sum0, sum1));
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    for (; i <= last; ++i) {
        double d = amplitude[i] - Sleef_sin_u35(time[i] * trial.omega - trial.phase) * trial.amp;
        sum += d * d;
    }
    return sum;
}

}  // namespace wavetrak
