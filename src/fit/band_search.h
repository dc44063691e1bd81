#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "fit/generator.h"
#include "formats/component.h"
#include "pool/worker_pool.h"

namespace wavetrak {

// The signal a search fits: the times and the residual still to be fitted, both indexed from 1
// as the program's tables are (element 0 is not a point), so spans of n + 1 elements hold n
// points. The residual is updated in place.
struct SearchSignal {
    std::span<const double> time;
    std::span<double> amplitude;
    int n_points() const { return static_cast<int>(time.size()) - 1; }
};

// The band of one frequency case, in Hz.
struct FrequencyBand {
    double f_low = 0.0;
    double f_high = 0.0;
};

// How the search settled its trials; fit_band adds to it.
struct SearchCounts {
    std::int64_t zero_amplitude = 0;  // the residual's own size, no sum
    std::int64_t fast = 0;            // rejected on the vector sine's certified floor
    std::int64_t too_close = 0;       // the floor could not decide; summed exactly
    std::int64_t exact = 0;           // summed exactly; no shortcut applied
};

// Told now and then how many trials of the current case are done, when a progress display is
// attached; none is by default.
struct ProgressHook {
    void (*trials_done)(void* context, std::int64_t done) = nullptr;
    void* context = nullptr;
};

struct SearchSettings {
    std::int32_t n_trials = 0;
    std::int32_t dr = 1;  // step between trial numbers
    // The search skips work whose result cannot matter: `shortcuts` for the early stop and the
    // zero-amplitude size, `fast` for the vector sine's rejection. Off only to measure what
    // they save or to test that they change nothing.
    bool shortcuts = true;
    bool fast = true;
    ProgressHook progress{};
};

// Fits one sinusoid in `band` to the residual by the two-stage random search, subtracts it,
// prints the case's lines on `transcript` and appends the component to `components_out`.
// `best` carries over from the previous case (the second stage starts from it) and holds the
// winner on return; `generator` goes on from where it stood. Trials are evaluated on the pool's
// threads; the transcript, the component and the residual are the same for any thread count.
void fit_band(const SearchSignal& signal, FrequencyBand band, const SearchSettings& settings,
              Generator& generator, Component& best, SearchCounts& counts,
              std::FILE* components_out, std::FILE* transcript, WorkerPool& pool);

}  // namespace wavetrak
