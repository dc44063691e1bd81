#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/peaks.h"
#include "refine/starts.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// Moves each component whose band holds a better peak than its own there: with every other
// component and the offset held, the band of component k is scanned (best_peak) in what they
// leave, and where some frequency lowers the sum of squares by more than `threshold` below what
// the component's own frequency does, the component starts again at that frequency, with a
// note. Returns how many moved; the caller fits jointly again.
int move_to_best_peaks(Model& model, std::span<const double> times, std::span<const double> values,
                       std::span<const Band> bands, const Sampling& sampling, double threshold,
                       const std::string& unit, WorkerPool& pool,
                       std::vector<RefinedComponent>& out);

}  // namespace wavetrak
