#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "identify/extract.h"
#include "identify/matrix_pencil.h"

namespace wavetrak {

// A candidate as the joint fit left it.
struct RatedCandidate {
    bool in_fit = false;
    double hz = 0.0, amp = 0.0, decay = 0.0, snr = 0.0, fap = 1.0;
    bool significant = false;
    std::string misfit;  // what the refinement found where the model does not hold near it
    double phase = 0.0;  // at t = 0
    double adequacy = std::numeric_limits<double>::quiet_NaN();  // where `misfit` is found
};

// The candidates to leave out next, each with its reason; none where every one stays. Those the
// fit could not use or the record cannot hold (or that walked onto another); then, with
// `automatic`, some of those not significant (the least significant quarter, those past hope
// and those where the model does not hold), each unless a candidate left out in this round
// stands within 2/T of it: candidates that far apart barely move each other, while a near one
// (the partner of a pair on one line, above all) may stand once the other is gone, and is
// judged again by the next fit. A candidate larger than max_excursions times `excursion` (the
// record's largest excursion from its mean; 0 where none is known) cannot be the record's; of
// such candidates that cancel one another on one line (within 2/T of one another, no sound
// candidate beside them) the smallest stays, for the next fit to judge alone. With a count,
// the least significant beyond it. `which` gets the candidates' places, in `rated`.
std::vector<DroppedPole> next_to_drop(std::span<const RatedCandidate> rated,
                                      const ExtractOptions& options, double resolution,
                                      double excursion, std::vector<std::size_t>& which);

}  // namespace wavetrak
