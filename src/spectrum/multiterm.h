#pragma once

#include <span>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {

// The most harmonics the multi-term periodogram fits at each frequency.
inline constexpr int max_terms = 10;

// The multi-term periodogram on the grid f = j df, j = 0 .. power.size() - 1.
struct MultitermSpectrum {
    double df = 0.0;
    std::vector<double> power;
    double frequency(std::size_t j) const { return static_cast<double>(j) * df; }
};

// At each frequency f of the grid 0, df, 2 df, ... up to f_max (the Nyquist frequency of the
// mean rate where 0 or beyond it), df = 1 / (oversample span): the least-squares fit of a
// constant and `terms` harmonics, sin and cos of 2 pi n f t for n = 1 .. terms, each point
// weighted by `weights` (1 / sigma^2; every point 1 where empty), and the share of the weighted
// sum of squares about the weighted mean that the harmonics take: 1 - chi2(f) / chi2_ref, the
// "standard" normalisation of the generalised Lomb-Scargle periodogram (astropy's
// LombScargle(t, y, dy, nterms=terms).power(f)). 0 at f = 0, where the harmonics are the
// constant. Sums in index order within each block of frequencies, the same for any number of
// threads. `terms` from 1 to max_terms.
MultitermSpectrum multiterm_spectrum(std::span<const double> times, std::span<const double> values,
                                     std::span<const double> weights, int terms, double f_max,
                                     int oversample, WorkerPool& pool);

}  // namespace wavetrak
