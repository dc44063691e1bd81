#pragma once

#include <span>
#include <vector>

#include "formats/component.h"
#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/refine.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// The band of component k (from 0), unknown beyond the parameter file's cases.
Band band_of(std::span<const Band> bands, std::size_t k);

// Sets the model's components from the search's: each usable one as it stands, then each of
// the rest started again at the highest peak of the spectrum, inside its band, of the signal
// less the offset and every component started so far; a component with no peak to start from
// is left out at amplitude 0. What was done is noted in `out` (one per component).
void start_components(Model& model, std::span<const double> times, std::span<const double> values,
                      std::span<const Component> start, std::span<const Band> bands,
                      const Sampling& sampling, WorkerPool& pool,
                      std::vector<RefinedComponent>& out);

}  // namespace wavetrak
