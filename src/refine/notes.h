#pragma once

#include <span>
#include <string>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/refine_types.h"
#include "spectrum/local_noise.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// The residual's noise near each component and near 0 Hz (local_noise, leaving out the fitted
// components). White noise of variance s^2 gives E[A^2] = 4 s^2 / N at every frequency, so the
// noise factor sqrt(mean A^2 N / (4 s^2)) says how much more (or less) noise lies near a
// frequency than on average: the white-noise deviations times it hold for coloured residuals.
// Besides the noise, what rates each component: its false-alarm probability (line_false_alarm),
// the record's largest excursion and the smallest amplitude it can hold (amplitude_floor).
struct NoiseEstimate {
    std::vector<double> level;   // mean A near each component: its S/N's denominator
    std::vector<double> factor;  // 1 where nothing is left to tell it
    // Of the noise near each component as an estimate; 0 where too few frequencies were left
    // to tell it, and the component then goes unrated.
    std::vector<double> dof;
    double offset_factor = 1.0;
    std::vector<double> fap;
    // Whether a component is no larger than the rounding of the values' digits could make it
    // (value_roundings): a least-squares amplitude of residuals within u_i of 0 is at most
    // 2 sum u_i e_i / sum e_i^2 for the component's envelope e.
    std::vector<char> within_rounding;
    double excursion = 0.0;
    double floor = 0.0;
    // 1/T: below it a line makes less than a cycle in the record, and no false-alarm
    // probability (NaN) tells it from a trend.
    double lowest = 0.0;
};
// How much more noise lies near a frequency than on average: sqrt(mean A^2 W / (4 s^2)) from
// the local noise, W the sum of the points' weights (N where they weigh alike), 1 where fewer
// than 8 frequencies were left to tell it.
double noise_factor(const LocalNoise& local, double s2, double weight_sum);
// The degrees of freedom of the local noise as an estimate; 0 where fewer than 8 frequencies
// were left to tell it.
double noise_dof(const LocalNoise& local);

// A line's sum of squares over the points `energy` as its false-alarm probability reads it,
// against white noise of variance `s2` with the noise near it `factor` times that, estimated
// with `dof` degrees of freedom. Its power in units of the noise, x = energy / (2 s^2), is for
// noise alone exponential (chi^2 with 2 degrees over 2); where the noise near it is higher than
// the record's (a factor above 1), x is taken against the local noise, x / factor^2. That noise
// is itself an estimate from few frequencies: against it x is F(2, dof), whose tail
// (1 + 2x/dof)^(-dof/2) is the exponential's at x' = dof/2 log(1 + 2x/dof). Where the local
// noise plainly exceeds the record's (factor^2 - 1 two of its standard deviations,
// sqrt(2 / dof), or more) x' is read; below that, a blend from x / factor^2 at a factor of 1.
// Never made larger: a factor under 1 is itself a few dozen frequencies' estimate.
double rated_energy(double energy, double s2, double factor, double dof);

// The false-alarm probability of a fitted line: the share of the sum of squares (over 1/T to
// the Nyquist frequency of the mean rate, false_alarm_of_share) that its rated energy
// (rated_energy) is of the residual's `rss` with it put back; NaN where the noise near it is
// unknown (dof 0). `null_parameters`: the model's without the line.
double line_false_alarm(double energy, double rss, double factor, double dof, double width, int n,
                        int null_parameters);

// A component larger than this many times the record's largest excursion is an artefact of the
// fit (two of them cancelling, or one standing for an attack), not a line the record holds.
inline constexpr double max_excursions = 1.5;

// An estimate with no noise yet (levels unknown, factors 1, no degrees of freedom) of
// `n_components` components and the record's bounds on what it can hold: its largest
// excursion, the smallest amplitude it can hold beside the strongest component (amplitude
// `strongest`, amplitude_floor) and 1/T.
NoiseEstimate record_bounds(std::size_t n_components, double strongest,
                            std::span<const double> values, const Sampling& sampling);

NoiseEstimate estimate_noise(const Model& model, std::span<const double> times,
                             std::span<const double> values, const Sampling& sampling, double s2,
                             WorkerPool& pool);

// With a standard deviation given for each point (`scale` = 1 / sigma) the deviations are the
// weights' own, (J^T W J)^-1 with no factor: each noise factor is 1, with the record's
// excursion, floor and 1/T as estimate_noise gives them. Each S/N is the amplitude over the
// noise's mean amplitude near it: that of the sigmas times sqrt(chi^2 / dof),
// sqrt(pi / 2) amp_sd sqrt(chi^2 / dof), or the residual's weighted spectrum's near the line
// where that is higher. Each false-alarm probability is read from the line's share of chi^2 with
// it put back, against that local noise (line_false_alarm).
NoiseEstimate weighted_noise(const Model& model, std::span<const double> times,
                             std::span<const double> values, std::span<const double> scale,
                             const Sampling& sampling, double chi2, const RefineResult& result,
                             WorkerPool& pool);

// Scales each component's deviations (and the offset's) by its noise factor, sets each S/N (its
// amplitude over its noise level) and false-alarm probability (from the estimate) and adds the
// notes: outside its band; unrated where the noise near it is unknown; not significant, by the
// one rule (false-alarm probability above `fap_level` or S/N below 4), or because the data cannot
// pin it down (amp/sd below 4, an amplitude above max_excursions times the record's largest
// excursion, an artefact, or below what it can hold, a decay above its angular frequency, or
// above pi times its frequency: a transient, dying within a cycle); undetermined where its
// deviations cannot be computed; a decay that cannot be told from 0; two within 1/T of each
// other a doublet, an unresolved doublet or a skirt under the other; not converged (and then,
// unless options.rate_unconverged, not rated: no false-alarm probability, not significant).
// The trend's deviations go with the offset's.
void add_noise_and_notes(const NoiseEstimate& noise, std::span<const Band> bands,
                         const Sampling& sampling, const RefineOptions& options,
                         RefineResult& result);

// On uneven times, for steady tones: a significant component that a frequency one of the three
// highest peaks of the spectral window (spectral_window_peaks, at least 0.3, from 2/T on) away
// from it fits
// nearly as well, its drop in the sum of squares of what the others leave within 9 s^2 of the
// component's own (best_peak within 0.5/T of the alias), is noted "alias of F unit: ambiguous"
// with the best such frequency F: the sampling cannot tell which of the two the line is.
void add_alias_notes(const Model& model, std::span<const double> times,
                     std::span<const double> values, const Sampling& sampling, double s2,
                     const std::string& unit, WorkerPool& pool, RefineResult& result);

}  // namespace wavetrak
