#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {

// How correlation functions are taken from evenly sampled channels: at lags 0, d, 2d, ...
// (d the decimation), `lags` of them, from the channels band-passed first (their cross-spectra
// kept from `low_pass` to `pass`, tapered by half a cosine to nothing at `low_stop` and at
// `stop`, all in cycles per sample; a stop of 0.5 or more keeps every frequency above, a
// low_pass of 0 every one below), so that the lags taken hold nothing above their own Nyquist
// frequency where stop <= 0.5 / d.
struct CorrelationSettings {
    std::size_t lags = 0;
    std::size_t decimation = 1;
    double pass = 0.5;
    double stop = 0.5;
    double low_stop = 0.0;
    double low_pass = 0.0;
};

// The correlation functions of channels with reference channels, and the channels' power.
struct Correlations {
    // functions[i * references + r][k]: the mean of x_i(n + k d) x_ref(n) over the n where both
    // are sampled (each channel less its mean), channel i and the r-th reference; an unbiased
    // estimate of E[x_i(t + tau) x_ref(t)] at tau = k d steps.
    std::vector<std::vector<double>> functions;
    // The channels' periodograms summed, |X_i(f)|^2 / n, at bins k / padded cycles per sample
    // up to `stop` (up to 0.5 where nothing is cut).
    std::vector<double> power;
    std::size_t padded = 0;
};

// Through FFTW: each channel transformed once, zero-padded so that no lag wraps round, and each
// cross-spectrum transformed back; the transforms run on the pool. Every channel has the same
// number of points, more than (lags - 1) d.
Correlations correlation_functions(std::span<const std::span<const double>> channels,
                                   std::span<const std::size_t> references,
                                   const CorrelationSettings& settings, WorkerPool& pool);

}  // namespace wavetrak
