#pragma once

#include <span>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {

// How a record's times are spaced. Evenly spaced means every time lies within a thousandth of
// the mean step (plus the rounding of 7 printed digits) of the straight line from the first to
// the last time.
struct Sampling {
    double t_first = 0.0;
    double t_last = 0.0;
    double span = 0.0;       // t_last - t_first
    double mean_step = 0.0;  // span / (n - 1)
    double nyquist = 0.0;    // 0.5 / mean_step
    bool even = false;
};
Sampling describe_sampling(std::span<const double> times);

// The least-squares fit of a * sin(w (t - t_ref)) + b * cos(w (t - t_ref)) at one frequency (Hz).
// Where sine or cosine vanish at every time (0 Hz, or the Nyquist frequency of even times) the
// other term alone is fitted.
struct SineFit {
    double a = 0.0;  // sine coefficient
    double b = 0.0;  // cosine coefficient
    double amplitude() const;
};
SineFit fit_sine(std::span<const double> times, std::span<const double> values, double t_ref,
                 double hz);

// Least-squares amplitude spectrum at hz = f0 + j * df, j = 0 .. out.size() - 1, of `values`
// (taken as they are: remove their mean first where that is wanted). A sine of amplitude A at
// one of those frequencies gives A there. Cost: one rotation per point and frequency, shared
// out over the pool in blocks of frequencies.
void least_squares_amplitudes(std::span<const double> times, std::span<const double> values,
                              double f0, double df, std::span<double> out, WorkerPool& pool);

// An amplitude spectrum on the grid 0, df, 2 df, ... up to f_max (at most the Nyquist frequency
// of the mean sampling rate), oversampled about `oversample` times relative to 1 / span.
// The mean is removed first and shown at 0 Hz as its size. Even times go through FFTW, zero-
// padded; uneven times through least_squares_amplitudes.
struct Spectrum {
    double df = 0.0;
    std::vector<double> amplitude;  // at j * df
    bool by_fft = false;
};
Spectrum amplitude_spectrum(std::span<const double> times, std::span<const double> values,
                            double f_max, int oversample, WorkerPool& pool);
// The same for several columns of values at the same times, on one grid; on even times the
// columns' transforms run side by side on the pool.
std::vector<Spectrum> amplitude_spectra(std::span<const double> times,
                                        std::span<const std::span<const double>> columns,
                                        double f_max, int oversample, WorkerPool& pool);

}  // namespace wavetrak
