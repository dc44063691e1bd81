#pragma once

#include <span>
#include <vector>

#include "formats/record.h"
#include "pool/worker_pool.h"
#include "spectrum/least_squares.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// Amplitude spectra, on whichever method suits the times: evenly spaced times go through FFTW,
// zero-padded; uneven times through fast_least_squares_amplitudes with its peaks made exact
// (make_peaks_exact), or through least_squares_amplitudes where that costs less or where every
// amplitude must be exact. This file is the one place that chooses.

// Amplitudes at f0 + j * df, j = 0 .. amplitude.size() - 1.
struct Spectrum {
    double f0 = 0.0;
    double df = 0.0;
    std::vector<double> amplitude;
    bool by_fft = false;
    // From nonuniform sums: a bound on each amplitude's error, 0 where it was computed from the
    // direct sums. Empty where every amplitude is exact (to rounding).
    std::vector<double> bound;
    double frequency(std::size_t j) const { return f0 + static_cast<double>(j) * df; }
};

// An amplitude spectrum on the grid 0, df, 2 df, ... up to f_max (at most the Nyquist frequency
// of the mean sampling rate), oversampled about `oversample` times relative to 1 / span.
// The mean is removed first and shown at 0 Hz as its size. On uneven times, `exact` takes the
// direct sums at every frequency (N rotations each) instead of nonuniform sums.
Spectrum amplitude_spectrum(std::span<const double> times, std::span<const double> values,
                            double f_max, int oversample, WorkerPool& pool, bool exact = false);
// The weighted least-squares amplitude spectrum, on the grid 0, df = 1 / (oversample span), ...
// up to f_max (at most the Nyquist frequency of the mean rate): at each frequency the sine and
// cosine fitted to `values` less their weighted mean, each point weighted by `weights`
// (1 / sigma^2), by nonuniform sums with the highest peaks made exact, on even times as on
// uneven. The amplitude A of that fit: noise of the stated sigmas gives about E[A^2] = 4 / sum w
// at each frequency, and a sine of amplitude A lowers chi^2 by about A^2 sum w / 2. The weighted
// mean is shown at 0 Hz as its size.
Spectrum weighted_amplitude_spectrum(std::span<const double> times, std::span<const double> values,
                                     std::span<const double> weights, double f_max, int oversample,
                                     WorkerPool& pool);
// The same for several columns of values at the same times, on one grid; on even times the
// columns' transforms run side by side on the pool.
std::vector<Spectrum> amplitude_spectra(std::span<const double> times,
                                        std::span<const std::span<const double>> columns,
                                        double f_max, int oversample, WorkerPool& pool,
                                        bool exact = false);

// The amplitude spectrum of `values` less their mean in each window [low, high] (Hz): windows
// of one FFT of the whole record (its grid of about 1 / (oversample span)) on even times where
// the windows are wide enough to make that cheaper, otherwise a least-squares spectrum of each
// window alone, from `low` in steps of 1 / (oversample span). A window outside 0 to the Nyquist
// frequency is cut to it; one that holds no grid frequency is empty.
std::vector<Spectrum> spectrum_windows(std::span<const double> times,
                                       std::span<const double> values,
                                       std::span<const FrequencyRange> windows, int oversample,
                                       WorkerPool& pool);

}  // namespace wavetrak
