#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "pool/worker_pool.h"
#include "spectrum/sampling.h"

// Where in a band a line fits best: what the starts of one record and of channels together
// share.

namespace wavetrak {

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

}  // namespace wavetrak
