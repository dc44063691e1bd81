#pragma once

#include <span>
#include <string>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/refine.h"
#include "spectrum/local_noise.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// The residual's noise near each component and near 0 Hz (local_noise, leaving out the fitted
// components). White noise of variance s^2 gives E[A^2] = 4 s^2 / N at every frequency, so the
// noise factor sqrt(mean A^2 N / (4 s^2)) says how much more (or less) noise lies near a
// frequency than on average: the white-noise deviations times it hold for coloured residuals.
// Besides the noise, what rates each component: its false-alarm probability (false_alarm_of_share
// over 1/T to the Nyquist frequency of the mean rate, for the share of the residual's sum of
// squares that its own sum of squares over the points is, for a line apart from the others,
// divided by its noise factor squared where that is above 1), the record's largest excursion and
// the smallest amplitude it can hold (amplitude_floor).
struct NoiseEstimate {
    std::vector<double> level;   // mean A near each component: its S/N's denominator
    std::vector<double> factor;  // 1 where nothing is left to tell it
    double offset_factor = 1.0;
    std::vector<double> fap;
    double excursion = 0.0;
    double floor = 0.0;
};
// How much more noise lies near a frequency than on average: sqrt(mean A^2 N / (4 s^2)) from
// the local noise, 1 where fewer than 8 frequencies were left to tell it.
double noise_factor(const LocalNoise& local, double s2, std::size_t n);

// The false-alarm probability of a fitted line (false_alarm_of_share): the share of the sum of
// squares it takes, its own sum of squares over the points `energy` against the residual's `rss`
// with it put back, scaled by its noise factor but never made larger by it (a factor under 1 is
// an estimate from a few dozen frequencies, and the far tail that a false-alarm probability
// reads would take its scatter for lines). `null_parameters`: the model's without the line.
double line_false_alarm(double energy, double rss, double factor, double width, int n,
                        int null_parameters);

NoiseEstimate estimate_noise(const Model& model, std::span<const double> times,
                             std::span<const double> values, const Sampling& sampling, double s2,
                             WorkerPool& pool);

// Scales each component's deviations (and the offset's) by its noise factor, sets each S/N (its
// amplitude over its noise level) and false-alarm probability (from the estimate) and adds the
// notes: outside its band; not significant, by the one rule (false-alarm probability above
// `fap_level` or S/N below 4), or because the data cannot pin it down (amp/sd below 4, an
// amplitude above twice the record's largest excursion or below what it can hold, a decay above
// its angular frequency); undetermined where its deviations cannot be computed; a decay that cannot
// be told from 0; within 1/T of another component; not converged. The trend's deviations go
// with the offset's.
void add_noise_and_notes(const NoiseEstimate& noise, std::span<const Band> bands,
                         const Sampling& sampling, const std::string& unit, double fap_level,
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

// Whether a component's notes leave it significant.
bool is_significant(const RefinedComponent& c);

}  // namespace wavetrak
