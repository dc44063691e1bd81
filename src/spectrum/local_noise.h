#pragma once

#include <span>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {

// The noise of a residual near a frequency, from its amplitude spectrum A(f) within +-10/T of
// it (T the time span), from 1/T on (below it the removed mean leaves too little), leaving out
// everything within 2/T of a fitted line. Where lines crowd and fewer than 32 frequencies are
// left, the window is widened, twice as wide each time, until they are or it holds the whole
// spectrum. White noise of variance s^2 gives E[A^2] = 4 s^2 / N at every frequency.
struct LocalNoise {
    double level = 0.0;       // mean A: the denominator of an S/N
    double power = 0.0;       // mean A^2
    int count = 0;            // frequencies of the grid (about a quarter of 1/T apart) averaged
    double half_width = 0.0;  // of the window taken, in units of 1/T
    // Grid frequencies to an independent one: 4, or 4 T / T_w with weights (weighted_span).
    double per_independent = 4.0;

    // The degrees of freedom of `power` as an estimate of the noise: two (a sine and a cosine)
    // for each independent frequency.
    double degrees_of_freedom() const { return 2.0 * count / per_independent; }
};

// The span a weighted fit resolves frequencies over: T_w = sqrt(12 var_w(t)), the weighted
// variance of the times (T for points spread evenly over the span), at most T. Where the good
// points gather in a part of the record, the weighted spectrum's peaks, and its noise, are that
// much broader.
double weighted_span(std::span<const double> times, std::span<const double> weights);

// The local noise at each of `centres` (Hz; 0 for the noise near 0 Hz), with the frequencies
// of `lines` left out; windows of one FFT on even times. A centre with no frequency left has
// count 0. With `weights` (1 / sigma^2 of each point), A is the weighted spectrum's
// (weighted_amplitude_spectrum), whose noise of the stated sigmas gives E[A^2] = 4 / sum w, and
// the frequencies averaged count as independent 1/T_w apart (weighted_span) and the lines are
// left out by 1/T_w where that is more than 2/T.
std::vector<LocalNoise> local_noise(std::span<const double> times, std::span<const double> residual,
                                    std::span<const double> centres, std::span<const double> lines,
                                    WorkerPool& pool, std::span<const double> weights = {});

}  // namespace wavetrak
