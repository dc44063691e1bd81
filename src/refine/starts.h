#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "pool/worker_pool.h"
#include "refine/model.h"
#include "refine/refine_types.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// A model of `n_components` components not yet started, its offset (where one is fitted) at the
// values' mean, no trend and no decay yet, its decaying amplitudes at `epoch`.
Model empty_model(std::span<const double> values, std::size_t n_components,
                  const Sampling& sampling, double epoch, const RefineOptions& options);

// The band component k (from 0) was searched in; null beyond the parameter file's cases.
const Band* band_of(std::span<const Band> bands, std::size_t k);

// A frequency of a band and how much a sine, a cosine and a constant fitted there lower the
// sum of squares of a signal.
struct Peak {
    double hz = 0.0;  // 0 when the band holds no frequency of the grid
    double reduction = 0.0;
};

// The exact drop in the sum of squares of `y` when a sine, a cosine and a constant at `hz` are
// fitted to it by least squares; with `weights` (1 / sigma^2 a point), in chi^2.
double rss_reduction(std::span<const double> times, std::span<const double> y, double t_mid,
                     double hz, std::span<const double> weights = {});

// The grid points of the `most` highest local maxima above 0, highest first.
std::vector<std::size_t> highest_local_maxima(std::span<const double> grid, std::size_t most);

// Of a grid's highest few (4) local maxima above 0, the one whose frequency `reduction` (the
// exact drop at a frequency) says is best; `frequency` gives a grid point's. Hz 0 where the grid
// has none.
template <class Frequency, class Reduction>
Peak best_of_highest_maxima(std::span<const double> grid, Frequency frequency,
                            Reduction reduction) {
    Peak best;
    for (std::size_t j : highest_local_maxima(grid, 4)) {
        const double hz = frequency(j);
        const double drop = reduction(hz);
        if (drop > best.reduction) best = {hz, drop};
    }
    return best;
}

// A note naming a frequency: `pattern` holds a %g of the frequency and a %s of its unit.
std::string format_hz(const char* pattern, double hz, const std::string& unit);

// The band's best peak: the frequency of `range` (Hz, from 1/(10 T) on) where a sine,
// a cosine and a constant fitted to `y` lower its sum of squares most. Found on a spectrum of
// `y` on a grid no coarser than 0.05/T (windows of one FFT on even times, least squares on
// uneven ones); the drop is then worked out exactly at its highest few local maxima, which
// decide.
Peak best_peak(std::span<const double> times, std::span<const double> y, double t_mid,
               FrequencyRange range, const Sampling& sampling, WorkerPool& pool);

// Moves each component whose band holds a better peak than its own there: with every other
// component and the offset held, the band of component k is scanned (best_peak) in what they
// leave, and where some frequency lowers the sum of squares by more than `threshold` below what
// the component's own frequency does, the component starts again at that frequency, with a
// note. Returns how many moved; the caller fits jointly again.
int move_to_best_peaks(Model& model, std::span<const double> times, std::span<const double> values,
                       std::span<const Band> bands, const Sampling& sampling, double threshold,
                       const std::string& unit, WorkerPool& pool,
                       std::vector<RefinedComponent>& out);

// Each fitted component's decay rate to start from: from the amplitudes of a sine fitted at its
// frequency to the first and to the second half of what the other components leave, 0 where
// the second is not the smaller.
void start_decays(Model& model, std::span<const double> times, std::span<const double> values);

// Sets the model's components from the search's: each usable one as it stands, then each of
// the rest started again at the best peak of its band (best_peak) in the signal less the offset
// and every component started so far; a component with no peak to start from
// is left out at amplitude 0. What was done is noted in `out` (one per component).
void start_components(Model& model, std::span<const double> times, std::span<const double> values,
                      std::span<const Component> start, std::span<const Band> bands,
                      const Sampling& sampling, const std::string& unit, WorkerPool& pool,
                      std::vector<RefinedComponent>& out);

}  // namespace wavetrak
