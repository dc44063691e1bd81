#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {

// FFTW's planner is not thread-safe (executing a plan is): every plan is made and destroyed
// under this lock.
std::mutex& fftw_planner_lock();

// The smallest size of at least n whose only prime factors are 2, 3 and 5: FFTW's fastest.
std::size_t fft_size(std::size_t n);

// Amplitude spectra of evenly spaced columns through FFTW, each less its mean and zero-padded to
// `padded` points (at least the column's length): out[c][k] at k / (padded * step) Hz for
// k = 0 .. bins - 1, 2 |X_k| / n, so a sine of amplitude A gives A. One plan for every column,
// the columns transformed side by side on the pool.
std::vector<std::vector<double>> fft_amplitudes(std::span<const std::span<const double>> columns,
                                                std::span<const double> means, std::size_t padded,
                                                std::size_t bins, WorkerPool& pool);

}  // namespace wavetrak
