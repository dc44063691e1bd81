#pragma once

#include <span>

#include "pool/worker_pool.h"

namespace wavetrak {

// The least-squares fit of a * sin(w (t - t_ref)) + b * cos(w (t - t_ref)) at one frequency (Hz).
// Where sine or cosine vanish at every time (0 Hz, or the Nyquist frequency of even times) the
// other term alone is fitted.
struct SineFit {
    double a = 0.0;  // sine coefficient
    double b = 0.0;  // cosine coefficient
    double amplitude() const;
};
// The sums of the fit's 2 x 2 normal equations, and their solution.
struct SineSums {
    double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
};
SineFit solve_sums(const SineSums& m);

// Each point weighted by `weights` (1 / sigma^2) where given.
SineFit fit_sine(std::span<const double> times, std::span<const double> values, double t_ref,
                 double hz, std::span<const double> weights = {});

// Least-squares amplitude spectrum at hz = f0 + j * df, j = 0 .. out.size() - 1, of `values`
// (taken as they are: remove their mean first where that is wanted). A sine of amplitude A at
// one of those frequencies gives A there. Cost: one rotation per point and frequency, shared
// out over the pool in blocks of frequencies.
void least_squares_amplitudes(std::span<const double> times, std::span<const double> values,
                              double f0, double df, std::span<double> out, WorkerPool& pool);

}  // namespace wavetrak
