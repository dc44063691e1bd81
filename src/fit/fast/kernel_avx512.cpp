// Compiled with the vector flags of its unit; the arithmetic is the exact loop's, lane by lane.
#include <immintrin.h>
#include <sleef.h>

#include "fit/component.h"

namespace wavetrak {

// Returns the summed squared difference between the amplitudes and the trial's sine from first to
// last, last included. With two accumulators the two vectors of a pass do not wait on each other's
// addition; they are folded together only at the end, so the sum is not rounded as an index-order
// sum would be.
double sum_of_squares_avx512(const double* time, const double* amplitude, int first, int last,
                            const Component& trial) {
    constexpr int width = 8;
    const __m512d omega = _mm512_set1_pd(trial.omega);
    const __m512d phase = _mm512_set1_pd(trial.phase);
    const __m512d amp = _mm512_set1_pd(trial.amp);
    __m512d sum0 = _mm512_setzero_pd();
    __m512d sum1 = _mm512_setzero_pd();
    int i = first;
    // The test keeps both loads inside the range: for 0 to 40 it takes points 0 to 31 and leaves
    // nine.
    for (; i + 2 * width - 1 <= last; i += 2 * width) {
        __m512d x0 = _mm512_sub_pd(_mm512_mul_pd(_mm512_loadu_pd(time + i), omega), phase);
        __m512d x1 = _mm512_sub_pd(_mm512_mul_pd(_mm512_loadu_pd(time + i + width), omega), phase);
        __m512d d0 = _mm512_sub_pd(_mm512_loadu_pd(amplitude + i),
                                _mm512_mul_pd(Sleef_sind8_u35avx512f(x0), amp));
        __m512d d1 = _mm512_sub_pd(_mm512_loadu_pd(amplitude + i + width),
                                _mm512_mul_pd(Sleef_sind8_u35avx512f(x1), amp));
        sum0 = _mm512_add_pd(sum0, _mm512_mul_pd(d0, d0));
        sum1 = _mm512_add_pd(sum1, _mm512_mul_pd(d1, d1));
    }
    // The aligned 512-bit store needs a multiple of 64.
    alignas(64) double lanes[width];
    _mm512_store_pd(lanes, _mm512_add_pd(sum0, sum1));
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    for (; i <= last; ++i) {
        double d = amplitude[i] - Sleef_sin_u35(time[i] * trial.omega - trial.phase) * trial.amp;
        sum += d * d;
    }
    return sum;
}

}  // namespace wavetrak
