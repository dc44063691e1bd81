#pragma once

#include <cstdint>
#include <cstdio>

#include "formats/parameter_file.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"
#include "formats/record.h"
#include "run/run_file.h"

namespace wavetrak {

// Where a run speaks and how its search works.
struct RunSettings {
    std::FILE* transcript = stdout;
    Diagnostics diagnostics{stderr, "b_wavetrak"};
    // The search skips work whose result cannot matter: `shortcuts` for the early stop and the
    // zero-amplitude size, `fast` for the vector sine's rejection. Off only to measure what
    // they save or to test that they change nothing.
    bool shortcuts = true;
    bool fast = true;
};

// What the search reads: the parameters, the record's points (whose values become the residual
// as the bands are fitted) and the sampling figures derived from them.
struct SearchInput {
    explicit SearchInput(std::size_t capacity = max_points) : points(capacity) {}
    explicit SearchInput(PointTable tables) : points(std::move(tables)) {}
    Parameters parameters;
    PointTable points;
    double sample_rate = 0.0;
    std::int32_t dr = 0;  // the step between trial numbers
};

// The trial step: how many times the sample rate exceeds 16 samples per cycle of f_max,
// limited to 1..10 before any conversion, so no quotient can overflow it.
std::int32_t trial_step(double sample_rate, double f_max);

// The sample rate from the first and last point, and dr; prints both.
void derive_sampling(SearchInput& input, std::FILE* transcript);

// Says on the diagnostics channel what makes the sampling figures meaningless (fewer than 2
// points, times that do not increase, values that are not numbers) and which bands cannot hold
// a frequency of the record (half-width not positive, reaching 0 Hz, or beyond the Nyquist
// frequency). `time_history`, when not null, is the file the points came from, read again to
// name a point's line.
void check_sampling(const SearchInput& input, const Diagnostics& diagnostics,
                    const char* parameter_file, std::FILE* time_history,
                    const char* time_history_file);

// Reads the parameter file (its questions on the transcript) and the time-history file (its
// numbers converted in parts by `run_jobs`), prints the number of points and derives the
// sampling figures. Returns false on a read error.
bool read_search_input(const RunFile& parameters, const RunFile& time_history,
                       const RunSettings& settings, SearchInput& input, JobRunner run_jobs = {});

}  // namespace wavetrak
