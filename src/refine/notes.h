#pragma once

#include <span>

#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/refine.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// Notes on the solution (a component outside its band, under 3 deviations, within 1/T of
// another, a fit that did not converge) and each component's S/N: its amplitude over the mean
// amplitude spectrum of the final residual within +-10/T of its frequency.
void add_notes_and_snr(const Model& model, std::span<const double> times,
                       std::span<const double> values, std::span<const Band> bands,
                       const Sampling& sampling, WorkerPool& pool, RefineResult& result);

}  // namespace wavetrak
