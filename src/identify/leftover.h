#pragma once

#include <limits>
#include <optional>
#include <span>

#include "identify/extract.h"
#include "pool/worker_pool.h"
#include "refine/refine_types.h"

namespace wavetrak {

// How much of a record a fitted model explains, and the line what it leaves holds, if any.
struct Leftover {
    // 1 - (the sum of squares the model leaves) / (the record's about its mean): the share of
    // the record's variance, its energy about the mean, that the model explains.
    double explained = std::numeric_limits<double>::quiet_NaN();
    // The most significant line of what the model leaves, extracted as a line is proposed (a
    // damped one where `decay`), where one is significant (false-alarm probability at most
    // `fap_level`, S/N at least `min_snr`); none otherwise.
    std::optional<ExtractedLine> line;
    // The model's component (from 0) within 1/T of that line, or -1: then the line is what the
    // model leaves of that component rather than a line of its own.
    int beside = -1;
    // The line's share of the record's variance about its mean: its energy over the record
    // (amp^2 / 2 times the sum of its envelope's squares) over the record's.
    double line_share = 0.0;
};

Leftover leftover_of(std::span<const double> times, std::span<const double> values,
                     const RefineResult& result, const ExtractOptions& options, WorkerPool& pool);

}  // namespace wavetrak
