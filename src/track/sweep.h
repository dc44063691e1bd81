#pragma once

#include <Eigen/Dense>
#include <complex>
#include <limits>
#include <span>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/refine_types.h"

namespace wavetrak {

// How a component's line moves within a window: its frequency's rate of change (unit per
// time unit) and, without decays, its amplitude's (amplitude per time unit), each with its
// deviation; not-a-number where not fitted.
struct SweepRates {
    double freq_rate = std::numeric_limits<double>::quiet_NaN();
    double freq_rate_sd = std::numeric_limits<double>::quiet_NaN();
    double amp_rate = std::numeric_limits<double>::quiet_NaN();
    double amp_rate_sd = std::numeric_limits<double>::quiet_NaN();
};

// The working space of sweep fits, kept from one window to the next so that a track reserves
// it once.
struct SweepWork {
    Eigen::MatrixXd jacobian, tied_jacobian;
    Eigen::VectorXd residual, trial_residual, parameters, trial, gradient, step;
    Eigen::MatrixXd normal, damped;
    // The better of two starts' answers, kept while the other is tried.
    Eigen::VectorXd kept_parameters, kept_residual;
    Eigen::MatrixXd kept_normal;
    // A line's own part of the record and each point's turn of the frequency grid, for the
    // grid search of a line in doubt.
    Eigen::VectorXd own;
    std::vector<std::complex<double>> turns;
};

// Where each line of a window is expected from its track: its frequency (Hz) and rate (Hz per
// time unit) at the window's middle, not-a-number where there is no track, and whether it is
// held there (its frequency and rate not fitted: the weaker of two lines that cross).
struct SweepStart {
    std::span<const double> predicted;
    std::span<const double> rates;
    std::span<const char> held;
    // The amplitudes, phases, offset and trend of `fit` are only rough: solve them first with
    // the frequencies, rates and envelopes as they start.
    bool rough = false;
};

// Refits a window's steady refinement `fit` (its model, the phases at the window's middle) with
// each component's line sweeping: about the window's middle t_mid, tau = t - t_mid,
//   y = offset + trend + sum_k E_k(tau) (a_k sin theta_k + b_k cos theta_k),
//   theta_k = w_k tau + r_k tau^2 / 2,
// E_k = 1 + g_k tau (the amplitude's rate), or exp(-lambda_k tau) where decays are fitted: at
// t_mid the frequency w_k / 2 pi, its rate r_k / 2 pi, amplitude hypot(a_k, b_k) and phase
// -atan2(b_k, a_k) (that of amp sin(2 pi f (t - t_mid) - phase)). A harmonic's frequency and
// rate are n times its fundamental's. Every parameter jointly, by Levenberg-Marquardt from the
// steady answer and the tracks' rates (a held line from its track), and again from each line
// searched on a grid of frequencies and rates about its track where the first answer is in
// doubt (not converged, or more than 0.25/W from the track), the lower sum of squares kept;
// their deviations from the covariance s^2 (J^T J)^-1 at the minimum, s^2 the residual's
// variance, each times the noise factor of the residual near the line, and each line's S/N,
// false-alarm probability and rating as the steady refinement gives them, then how well the
// sweep holds near it (its adequacy). Replaces `fit`'s components (and offset, trend, rms and
// iterations); returns each component's rates. Points weigh alike.
std::vector<SweepRates> sweep_fit(std::span<const double> times, std::span<const double> values,
                                  const SweepStart& from, const RefineOptions& options,
                                  RefineResult& fit, SweepWork& work, WorkerPool& pool);

}  // namespace wavetrak
