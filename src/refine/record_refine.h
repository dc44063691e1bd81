#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/refined_csv.h"
#include "formats/result.h"
#include "pool/worker_pool.h"
#include "refine/refine_types.h"

namespace wavetrak {

// Fits offset + sum of amp_k sin(omega_k t - phase_k) to the points by Levenberg-Marquardt on
// all parameters at once, started from `start` (search_start makes one of the search's
// components; a component that cannot be used as it stands is started again at the best peak of
// its band; with decays, one whose decay the start knows starts from it, the rest from the
// record's halves). Then each component whose
// band holds a better peak (lowering the sum of squares by more than 9 s^2) is moved there and
// the fit is made again, for at most max_peak_rounds rounds. Standard deviations come from
// s^2 (J^T J)^-1 at the solution, s^2 = RSS / (N - P), each scaled by the residual's noise near
// its frequency over its mean noise (the noise factor), so they hold for coloured residuals.
// A component with S/N under 4 is noted as not significant. Fails where there are no more
// points than parameters or a sigma is not a positive number.
Result<RefineResult> refine_record(std::span<const double> times, std::span<const double> values,
                                   std::span<const StartComponent> start,
                                   std::span<const Band> bands, const RefineOptions& options,
                                   WorkerPool& pool);

}  // namespace wavetrak
