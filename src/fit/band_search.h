#pragma once

#include <cstdint>
#include <span>

#include "fit/generator.h"
#include "fit/misfit.h"
#include "formats/record.h"
#include "pool/worker_pool.h"

namespace wavetrak {

// The signal a search fits: the times and the residual still to be fitted, of the same length.
// The residual is updated in place.
struct SearchSignal {
    std::span<const double> time;
    std::span<double> residual;
    int n_points() const { return static_cast<int>(time.size()); }
};

// How the search settled its trials.
struct SearchCounts {
    std::int64_t zero_amplitude = 0;  // the residual's own size, no sum
    std::int64_t fast = 0;            // rejected on the vector sine's certified floor
    std::int64_t too_close = 0;       // the floor could not decide; summed exactly
    std::int64_t exact = 0;           // summed exactly; no shortcut applied
    SearchCounts& operator+=(const SearchCounts& other);
};

struct SearchSettings {
    std::int32_t n_trials = 0;
    std::int32_t dr = 1;  // step between trial numbers
    // The search skips work whose result cannot matter: `shortcuts` for the early stop and the
    // zero-amplitude size, `fast` for the vector sine's rejection. Off only to measure what
    // they save or to test that they change nothing.
    bool shortcuts = true;
    bool fast = true;
};

// Told what a search finds as it goes, on the thread that called fit_band: the residual's
// statistics before the first trial and after the winner is subtracted, and every trial that
// beats the best so far, in trial order. With wants_progress(), also now and then how many
// trials of the band are done. Each does nothing unless overridden.
class SearchObserver {
public:
    virtual ~SearchObserver() = default;
    virtual void started(const Statistics& /*residual*/) {}
    virtual void accepted(std::int64_t /*trial*/, double /*error*/, const Component& /*c*/) {}
    virtual void finished(const Statistics& /*residual*/) {}
    virtual bool wants_progress() const { return false; }
    virtual void trials_done(std::int64_t /*done*/) {}
};

// What the search of one band found.
struct BandFit {
    Component component;  // the winner, now subtracted from the residual
    SearchCounts counts;
};

// Fits one sinusoid in `band` to the residual by the two-stage random search and subtracts it.
// The second stage starts from `previous`, the winner of the band before (zero at first), and
// `generator` goes on from where it stood. Trials are evaluated on the pool's threads; what the
// observer is told, the component and the residual are the same for any thread count.
BandFit fit_band(const SearchSignal& signal, const Band& band, const SearchSettings& settings,
                 const Component& previous, Generator& generator, SearchObserver& observer,
                 WorkerPool& pool);

}  // namespace wavetrak
