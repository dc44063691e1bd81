#pragma once

#include "pool/worker_pool.h"
#include "run/run_state.h"

namespace wavetrak {

// Fits one sinusoid in the band f_low..f_high to the residual held in `amplitude` by the
// two-stage random search, subtracts it, prints the case's lines and appends the component to
// `components_out`. `best` carries over from the previous case. Trials are evaluated on the
// pool's threads; the transcript, the component and the residual are the same for any thread
// count.
void fit_band(RunState& state, std::FILE* components_out, WorkerPool& pool);

}  // namespace wavetrak
