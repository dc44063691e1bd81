#pragma once

#include <cstdio>
#include <span>

#include "formats/record.h"
#include "pool/worker_pool.h"

namespace wavetrak {

// The echo of the components read back, one line each, the frequency in Hz.
void echo_components(std::FILE* transcript, std::span<const Component> components);

// The sum of `components` at every reference time: for each point the components are summed in
// order into synthesis[i], and each is subtracted from reference[i] in turn, which so becomes
// the error. Then one record of time and error per point goes to `error_out`, and one of time
// and synthesis to `synth_out`. All spans but `components` are the same length. Points are
// worked out on the pool; the files are the same for any thread count. Write errors show in the
// files' error flags.
void synthesize(std::span<const Component> components, std::span<const double> reference_time,
                std::span<double> reference, std::span<double> synthesis, std::FILE* error_out,
                std::FILE* synth_out, WorkerPool& pool);

// Subtracts every component in turn from values[i] at times[i], in place, as the synthesis
// forms the error; on the pool.
void subtract_components(std::span<const Component> components, std::span<const double> times,
                         std::span<double> values, WorkerPool& pool);

}  // namespace wavetrak
