#pragma once

#include <span>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {

struct ProposedBand {
    double centre = 0.0;      // Hz
    double half_width = 0.0;  // Hz
    double amplitude = 0.0;   // of the sinusoid taken out at the centre
};

// The `count` strongest peaks by prewhitening: the highest peak of the amplitude spectrum (of
// the signal less its mean) is found, its sinusoid fitted and subtracted, and the next sought in
// what is left, never within 1/T of a peak already taken. Peaks below 1/T (the record cannot
// show a cycle) are passed over. Each band is 3/T wide on either side, narrowed where it would
// reach 0 Hz or meet a neighbour, so no two bands overlap. In the order found, strongest first.
std::vector<ProposedBand> propose_bands(std::span<const double> times,
                                        std::span<const double> values, int count, double f_max,
                                        WorkerPool& pool);

}  // namespace wavetrak
