#pragma once

#include <span>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {

struct ProposedBand {
    double centre = 0.0;      // Hz
    double half_width = 0.0;  // Hz
    double amplitude = 0.0;   // of the sinusoid taken out at the centre
    double snr = 0.0;         // its amplitude over the local noise of what is left
};

struct ProposeOptions {
    int count = 0;           // peaks to propose; with `automatic`, at most this many
    bool automatic = false;  // stop at the first peak of S/N below min_snr
    double min_snr = 4.0;
    double f_min = 0.0;  // Hz; peaks below max(f_min, 1/T) are passed over
    double f_max = 0.0;  // Hz; 0 for the Nyquist frequency of the mean rate
};

// The strongest peaks by prewhitening: the highest peak of the amplitude spectrum (of the
// signal less its mean) is found, its sinusoid fitted and subtracted, and the next sought in
// what is left, never within 1/T of a peak already taken. Peaks below 1/T (the record cannot
// show a cycle) or below f_min are passed over. With `automatic` the prewhitening stops at the
// first peak whose S/N (its amplitude over the local noise of what is left, local_noise) is
// below min_snr. Each band is 3/T wide on either side, narrowed where it would reach 0 Hz or
// meet a neighbour, so no two bands overlap. In the order found, strongest first.
std::vector<ProposedBand> propose_bands(std::span<const double> times,
                                        std::span<const double> values,
                                        const ProposeOptions& options, WorkerPool& pool);

}  // namespace wavetrak
