#include "spectrum/local_noise.h"

#include <cmath>

#include "spectrum/amplitude_spectrum.h"

namespace wavetrak {
namespace {

constexpr double window_half_width = 10.0;  // in units of 1/T
constexpr double line_clearance = 2.0;
constexpr double lowest = 1.0;

}  // namespace

std::vector<LocalNoise> local_noise(std::span<const double> times, std::span<const double> residual,
                                    std::span<const double> centres, std::span<const double> lines,
                                    WorkerPool& pool) {
    std::vector<LocalNoise> noise(centres.size());
    const Sampling sampling = describe_sampling(times);
    if (!(sampling.span > 0.0)) return noise;
    const double unit = 1.0 / sampling.span;
    std::vector<Window> windows;
    for (double f : centres) {
        windows.push_back({f - window_half_width * unit, f + window_half_width * unit});
    }
    const std::vector<Spectrum> spectra = spectrum_windows(times, residual, windows, 4, pool);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        double sum = 0.0, power = 0.0;
        int count = 0;
        for (std::size_t j = 0; j < spectra[w].amplitude.size(); ++j) {
            const double f = spectra[w].frequency(j);
            bool clear = f >= lowest * unit;
            for (double line : lines) clear = clear && std::abs(f - line) > line_clearance * unit;
            if (!clear) continue;
            const double a = spectra[w].amplitude[j];
            sum += a;
            power += a * a;
            ++count;
        }
        if (count > 0) noise[w] = {sum / count, power / count, count};
    }
    return noise;
}

}  // namespace wavetrak
