#include "spectrum/local_noise.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "spectrum/amplitude_spectrum.h"

namespace wavetrak {
namespace {

constexpr double window_half_width = 10.0;  // in units of 1/T
constexpr double line_clearance = 2.0;      // in units of 1/T, and 1/T_w at least
// Frequencies wanted before a window stops widening: 16 independent ones, 32 degrees of freedom.
constexpr int wanted = 32;

// The mean A and A^2 over the frequencies of `s` within `window`, from `lowest` Hz on and more
// than `clearance` Hz from every line; count 0 where none is left.
LocalNoise average_clear(const Spectrum& s, FrequencyRange window, std::span<const double> lines,
                         double lowest, double clearance, double half_width) {
    // A window about a line has its grid at whole quarters of 1/T from it, one frequency exactly
    // the clearance away: that one counts as near, whatever the rounding of its difference.
    const double tie = 1e-9 * clearance;
    double sum = 0.0, power = 0.0;
    int count = 0;
    for (std::size_t j = 0; j < s.amplitude.size(); ++j) {
        const double f = s.frequency(j);
        bool clear = f >= lowest && f >= window.low && f <= window.high;
        for (double line : lines) clear = clear && std::abs(f - line) > clearance + tie;
        if (!clear) continue;
        const double a = s.amplitude[j];
        sum += a;
        power += a * a;
        ++count;
    }
    if (count == 0) return {};
    return {sum / count, power / count, count, half_width};
}

}  // namespace

double weighted_span(std::span<const double> times, std::span<const double> weights) {
    if (times.empty()) return 0.0;
    double sum = 0.0, mean = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        sum += weights[i];
        mean += weights[i] * times[i];
    }
    mean /= sum;
    double variance = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i)
        variance += weights[i] * (times[i] - mean) * (times[i] - mean);
    const double span = times.back() - times.front();
    return std::min(span, std::sqrt(12.0 * variance / sum));
}

std::vector<LocalNoise> local_noise(std::span<const double> times, std::span<const double> residual,
                                    std::span<const double> centres, std::span<const double> lines,
                                    WorkerPool& pool, std::span<const double> weights) {
    std::vector<LocalNoise> noise(centres.size());
    const Sampling sampling = describe_sampling(times);
    if (!(sampling.span > 0.0)) return noise;
    const double resolved = weights.empty() ? sampling.span : weighted_span(times, weights);
    if (!(resolved > 0.0)) return noise;
    // The windows as near as the record's span allows (where the weights resolve only T_w, a
    // window of 10/T_w reaches too far from a line in coloured noise), clear of a line's main
    // lobe; their frequencies counted by the independent ones, 1/T_w apart.
    const double unit = 1.0 / sampling.span;
    const double clearance = std::max(line_clearance * unit, 1.0 / resolved);
    const double per_independent = 4.0 * sampling.span / resolved;
    // With weights, one weighted spectrum to the Nyquist frequency, each window read from it.
    const Spectrum whole = weights.empty() ? Spectrum{}
                                           : weighted_amplitude_spectrum(times, residual, weights,
                                                                         sampling.nyquist, 4, pool);
    const FrequencyRange everything{-std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::infinity()};
    // The centres still to measure, and the half-width (in 1/T) each window takes this round.
    std::vector<std::size_t> open(centres.size());
    for (std::size_t c = 0; c < centres.size(); ++c) open[c] = c;
    double half_width = window_half_width;
    while (!open.empty()) {
        std::vector<FrequencyRange> windows;
        windows.reserve(open.size());
        // Each window's grid runs from its low end in quarters of 1/T, its last frequency
        // exactly the half-width above the centre: the high end half a step beyond it, so
        // that rounding does not decide whether that one is in.
        for (std::size_t c : open) {
            windows.push_back(
                {centres[c] - half_width * unit, centres[c] + (half_width + 0.125) * unit});
        }
        const std::vector<Spectrum> spectra =
            weights.empty() ? spectrum_windows(times, residual, windows, 4, pool)
                            : std::vector<Spectrum>{};
        std::vector<std::size_t> still;
        for (std::size_t w = 0; w < open.size(); ++w) {
            LocalNoise& out = noise[open[w]];
            out = weights.empty()
                      ? average_clear(spectra[w], everything, lines, unit, clearance, half_width)
                      : average_clear(whole, windows[w], lines, unit, clearance, half_width);
            // A window reaching 0 Hz and the Nyquist frequency can widen no further.
            out.per_independent = per_independent;
            const double c = centres[open[w]];
            const bool entire = half_width * unit >= std::max(c, sampling.nyquist - c);
            if (out.count < wanted && !entire) still.push_back(open[w]);
        }
        open = std::move(still);
        half_width *= 2.0;
    }
    return noise;
}

}  // namespace wavetrak
