#pragma once

#include <span>

#include "formats/record.h"
#include "pool/worker_pool.h"

namespace wavetrak {

// The sum of `components` at every reference time, on the calling thread: for each point the
// components are summed in order into synthesis[i], and each is subtracted from reference[i] in
// turn, which so becomes the error. All spans but `components` are the same length; a caller
// shares the points among threads by stretches, with the same results for any thread count.
void synthesize(std::span<const Component> components, std::span<const double> reference_time,
                std::span<double> reference, std::span<double> synthesis);

// Subtracts every component in turn from values[i] at times[i], in place, as the synthesis
// forms the error; on the pool.
void subtract_components(std::span<const Component> components, std::span<const double> times,
                         std::span<double> values, WorkerPool& pool);

}  // namespace wavetrak
