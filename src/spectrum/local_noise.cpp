#include "spectrum/local_noise.h"

#include <algorithm>
#include <cmath>

#include "spectrum/amplitude_spectrum.h"

namespace wavetrak {
namespace {

constexpr double window_half_width = 10.0;  // in units of 1/T
constexpr double line_clearance = 2.0;
constexpr double lowest = 1.0;
// Frequencies wanted before a window stops widening: 16 independent ones, 32 degrees of freedom.
constexpr int wanted = 32;

}  // namespace

std::vector<LocalNoise> local_noise(std::span<const double> times, std::span<const double> residual,
                                    std::span<const double> centres, std::span<const double> lines,
                                    WorkerPool& pool) {
    std::vector<LocalNoise> noise(centres.size());
    const Sampling sampling = describe_sampling(times);
    if (!(sampling.span > 0.0)) return noise;
    const double unit = 1.0 / sampling.span;
    // The centres still to measure, and the half-width (in 1/T) each window takes this round.
    std::vector<std::size_t> open(centres.size());
    for (std::size_t c = 0; c < centres.size(); ++c) open[c] = c;
    double half_width = window_half_width;
    while (!open.empty()) {
        std::vector<FrequencyRange> windows;
        windows.reserve(open.size());
        for (std::size_t c : open)
            windows.push_back({centres[c] - half_width * unit, centres[c] + half_width * unit});
        const std::vector<Spectrum> spectra = spectrum_windows(times, residual, windows, 4, pool);
        std::vector<std::size_t> still;
        for (std::size_t w = 0; w < open.size(); ++w) {
            double sum = 0.0, power = 0.0;
            int count = 0;
            for (std::size_t j = 0; j < spectra[w].amplitude.size(); ++j) {
                const double f = spectra[w].frequency(j);
                bool clear = f >= lowest * unit;
                for (double line : lines)
                    clear = clear && std::abs(f - line) > line_clearance * unit;
                if (!clear) continue;
                const double a = spectra[w].amplitude[j];
                sum += a;
                power += a * a;
                ++count;
            }
            LocalNoise& out = noise[open[w]];
            if (count > 0) out = {sum / count, power / count, count, half_width};
            // A window reaching 0 Hz and the Nyquist frequency can widen no further.
            const double c = centres[open[w]];
            const bool whole = half_width * unit >= std::max(c, sampling.nyquist - c);
            if (count < wanted && !whole) still.push_back(open[w]);
        }
        open = std::move(still);
        half_width *= 2.0;
    }
    return noise;
}

}  // namespace wavetrak
