#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/peaks.h"
#include "refine/refine_types.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// A model of `n_components` components not yet started, its offset (where one is fitted) at the
// values' mean, no trend and no decay yet, its decaying amplitudes at `epoch`.
Model empty_model(std::span<const double> values, std::size_t n_components,
                  const Sampling& sampling, double epoch, const RefineOptions& options);

// The band component k (from 0) was searched in; null beyond the parameter file's cases.
const Band* band_of(std::span<const Band> bands, std::size_t k);

// Each component's decay set to the start's where the start knows it (0 elsewhere); how many
// were known.
std::size_t take_known_decays(Model& model, std::span<const StartComponent> start);

// Each fitted component's decay rate to start from: from the amplitudes of a sine fitted at its
// frequency to the first and to the second half of what the other components leave, 0 where
// the second is not the smaller. A component whose decay `start` knows keeps the one it has.
void start_decays(Model& model, std::span<const double> times, std::span<const double> values,
                  std::span<const StartComponent> start = {});

// Sets the model's components from the start's: each usable one as it stands, then each of
// the rest started again at the best peak of its band (best_peak) in the signal less the offset
// and every component started so far; a component with no peak to start from
// is left out at amplitude 0. What was done is noted in `out` (one per component).
void start_components(Model& model, std::span<const double> times, std::span<const double> values,
                      std::span<const StartComponent> start, std::span<const Band> bands,
                      const Sampling& sampling, const std::string& unit, WorkerPool& pool,
                      std::vector<RefinedComponent>& out);

// A start for each component from the search's (`search`, b.out's) or from a proposal's joint
// fit of the same components (`proposal`, its phases and decaying amplitudes at its epoch),
// whichever fits the record better: each judged in what the proposal's whole model leaves (its
// offset the mean of that), the search's taken where putting it in the proposal's place lowers
// the sum of squares. `from_proposal[k]` says which was taken. The proposal's components come
// with their decays where it has them.
std::vector<StartComponent> better_start(std::span<const double> times,
                                         std::span<const double> values,
                                         std::span<const Component> search,
                                         const RefinedModel& proposal,
                                         std::vector<char>& from_proposal);

}  // namespace wavetrak
