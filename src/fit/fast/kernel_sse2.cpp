// Compiled with the vector flags of its unit; the arithmetic is the exact loop's, lane by lane.
#include <immintrin.h>
#include <sleef.h>

#include "fit/component.h"

namespace wavetrak {

// Accumulates the squared misfit over the inclusive range first to last, four points a pass in two
// vectors of two lanes, then adds the lanes and the leftover points into one scalar sum.
double sum_of_squares_sse2(const double* time, const double* amplitude, int first, int last,
                            const Component& trial) {
    constexpr int width = 2;
    const __m128d omega = _mm_set1_pd(trial.omega);
    const __m128d phase = _mm_set1_pd(trial.phase);
    const __m128d amp = _mm_set1_pd(trial.amp);
    __m128d sum0 = _mm_setzero_pd();
    __m128d sum1 = _mm_setzero_pd();
    int i = first;
    // With first 0 and last 9 the passes start at 0 and 4; a pass at 8 would read up to point 11.
    for (; i + 2 * width - 1 <= last; i += 2 * width) {
        __m128d x0 = _mm_sub_pd(_mm_mul_pd(_mm_loadu_pd(time + i), omega), phase);
        __m128d x1 = _mm_sub_pd(_mm_mul_pd(_mm_loadu_pd(time + i + width), omega), phase);
        __m128d d0 = _mm_sub_pd(_mm_loadu_pd(amplitude + i),
                                _mm_mul_pd(Sleef_sind2_u35sse2(x0), amp));
        __m128d d1 = _mm_sub_pd(_mm_loadu_pd(amplitude + i + width),
                                _mm_mul_pd(Sleef_sind2_u35sse2(x1), amp));
        sum0 = _mm_add_pd(sum0, _mm_mul_pd(d0, d0));
        sum1 = _mm_add_pd(sum1, _mm_mul_pd(d1, d1));
    }
    alignas(64) double lanes[width];
    _mm_store_pd(lanes, _mm_add_pd(sum0, sum1));
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    // At most three points remain here, and i already stands on the first of them.
    for (; i <= last; ++i) {
        double d = amplitude[i] - Sleef_sin_u35(time[i] * trial.omega - trial.phase) * trial.amp;
        sum += d * d;
    }
    return sum;
}

}  // namespace wavetrak
