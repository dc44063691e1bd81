#pragma once

#include <span>
#include <string>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/refine.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// The residual's noise near each component and near 0 Hz (local_noise, leaving out the fitted
// components). White noise of variance s^2 gives E[A^2] = 4 s^2 / N at every frequency, so the
// noise factor sqrt(mean A^2 N / (4 s^2)) says how much more (or less) noise lies near a
// frequency than on average: the white-noise deviations times it hold for coloured residuals.
struct NoiseEstimate {
    std::vector<double> level;   // mean A near each component: its S/N's denominator
    std::vector<double> factor;  // 1 where nothing is left to tell it
    double offset_factor = 1.0;
};
NoiseEstimate estimate_noise(const Model& model, std::span<const double> times,
                             std::span<const double> values, double s2, WorkerPool& pool);

// Scales each component's deviations (and the offset's) by its noise factor, sets each S/N (its
// amplitude over its noise level) and adds the notes: outside its band, not significant (S/N
// below 4, the one rule for that note), a decay that cannot be told from 0, within 1/T of
// another component, not converged. The trend's deviations go with the offset's.
void add_noise_and_notes(const NoiseEstimate& noise, std::span<const Band> bands,
                         const Sampling& sampling, const std::string& unit, RefineResult& result);

}  // namespace wavetrak
