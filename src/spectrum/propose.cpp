/*
 * Picks sinusoids out of a record one at a time and turns them into frequency bands that do not
 * overlap. Each pass takes the spectrum of the running residual, chooses its highest admissible
 * local peak, subtracts a sinusoid fitted there and measures the noise in what remains. The
 * residual and the lists of bands and lines carry over, so each pass depends on those before it.
 * Widths are settled only after the last pass, once all neighbours are known.
 */
#include "spectrum/propose.h"

#include <algorithm>
#include <cmath>

#include "formats/component.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/local_noise.h"

namespace wavetrak {

std::vector<ProposedBand> propose_bands(std::span<const double> times,
                                        std::span<const double> values,
                                        const ProposeOptions& options, WorkerPool& pool) {
    std::vector<ProposedBand> bands;
    Sampling sampling = describe_sampling(times);
    const int count = options.count;
    if (!(sampling.span > 0.0) || count < 1) return bands;
    const double resolution = 1.0 / sampling.span;
    const double lowest = std::max(resolution, options.f_min);
    std::vector<double> lines;  // the centres taken so far
    const double t_mid = 0.5 * (sampling.t_first + sampling.t_last);

    std::vector<double> residual(values.begin(), values.end());
    double mean = 0.0;
    for (double v : residual) mean += v;
    mean /= static_cast<double>(residual.size());
    for (double& v : residual) v -= mean;

    for (int found = 0; found < count; ++found) {
        Spectrum spectrum = amplitude_spectrum(times, residual, options.f_max, 10, pool);
        // Index 0 doubles as "nothing found": the search starts at 1, so 0 Hz is never a
        // candidate.
        std::size_t best = 0;
        const std::vector<double>& a = spectrum.amplitude;
        for (std::size_t j = 1; j < a.size(); ++j) {
            double f = static_cast<double>(j) * spectrum.df;
            if (f < lowest) continue;
            // Only a peak: where the spectrum still rises past `lowest` or past a band taken,
            // the highest point there is the flank of something else.
            if (a[j] < a[j - 1] || (j + 1 < a.size() && a[j] < a[j + 1])) continue;
            bool taken = false;
            for (const ProposedBand& b : bands)
                taken = taken || std::abs(f - b.centre) < resolution;
            if (taken) continue;
            if (best == 0 || spectrum.amplitude[j] > spectrum.amplitude[best]) best = j;
        }
        if (best == 0) break;
        // The top of a parabola through the peak and its neighbours.
        double centre = static_cast<double>(best) * spectrum.df;
        if (best + 1 < spectrum.amplitude.size()) {
            double left = spectrum.amplitude[best - 1], middle = spectrum.amplitude[best],
                   right = spectrum.amplitude[best + 1];
            double curvature = left - 2.0 * middle + right;
            if (curvature < 0.0) {
                // Neighbours 2 and 3 around a top of 4 give curvature -3 and a shift of +1/6 of a
                // grid step, towards the higher side.
                centre += std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5) * spectrum.df;
            }
        }
        SineFit fit = fit_sine(times, residual, t_mid, centre);
        const double w = two_pi * centre;
        for (std::size_t i = 0; i < residual.size(); ++i) {
            // The same time origin as given to fit_sine; another would shift the phase and
            // subtract the wrong sinusoid.
            double tau = times[i] - t_mid;
            residual[i] -= fit.a * std::sin(w * tau) + fit.b * std::cos(w * tau);
        }
        // Listed before local_noise runs, so that remains of this line around its own centre do
        // not count as noise.
        lines.push_back(centre);
        const double centres[] = {centre};
        const LocalNoise noise = local_noise(times, residual, centres, lines, pool)[0];
        const double snr = noise.count > 0 ? fit.amplitude() / noise.level : 0.0;
        // The negated test also stops on a NaN ratio.
        if (options.automatic && !(snr >= options.min_snr)) break;
        bands.push_back({centre, 3.0 * resolution, fit.amplitude(), snr});
    }

    // Narrow the bands where they would reach 0 Hz or their neighbours.
    std::vector<ProposedBand*> by_centre;
    by_centre.reserve(bands.size());
    // Sorting pointers keeps `bands` in the order found; growing it from here on could leave them
    // dangling.
    for (ProposedBand& b : bands) by_centre.push_back(&b);
    std::sort(by_centre.begin(), by_centre.end(),
              [](const ProposedBand* a, const ProposedBand* b) { return a->centre < b->centre; });
    for (std::size_t i = 0; i < by_centre.size(); ++i) {
        ProposedBand& b = *by_centre[i];
        b.half_width = std::min(b.half_width, 0.9 * b.centre);
        if (i + 1 < by_centre.size()) {
            // Centres at 1.0 and 1.2 Hz get at most 0.09 Hz each, which leaves a tenth of the gap
            // free.
            double room = 0.45 * (by_centre[i + 1]->centre - b.centre);
            b.half_width = std::min(b.half_width, room);
            by_centre[i + 1]->half_width = std::min(by_centre[i + 1]->half_width, room);
        }
    }
    return bands;
}

}  // namespace wavetrak
