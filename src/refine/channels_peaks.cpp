/*
 * Looks for the frequency at which one sine explains the most in several channels at once, and
 * restarts components there. For each fitted component with a band, the residual series are
 * rebuilt from the current models, the component is added back, and the band is scanned in the
 * result. The scan has two stages: amplitude spectra summed on one grid pick candidates, then
 * exact least-squares reductions decide between them. Both stages read the series held in
 * ChannelResiduals, so these must be filled before either is called.
 */
#include "refine/channels_peaks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "refine/phase_walk.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/least_squares.h"

namespace wavetrak {
namespace {

// Each channel's series: its values less its model (or, with `k`, less every component but k
// and the baseline).
void leave(const std::vector<Model>& models, ChannelResiduals& r) {
    // Each series first receives the model's values and is then turned into residuals in place, so
    // no second buffer is needed.
    r.series.resize(models.size());
    for (std::size_t c = 0; c < models.size(); ++c) {
        const ChannelPoints& points = r.channels[c];
        std::vector<double>& s = r.series[c];
        s.resize(points.times.size());
        model_values(models[c], points.times, s);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = points.values[i] - s[i];
    }
}

// The weighted drop of each channel's series at the grid's frequencies, summed: a sine of
// amplitude A over N points carries N A^2 / 2 of the sum of squares.
std::vector<double> summed_drops(const ChannelResiduals& r, const FrequencyRange& window,
                                 Spectrum& grid, WorkerPool& pool) {
    std::vector<double> sum;
    for (std::size_t c = 0; c < r.series.size(); ++c) {
        const Spectrum s =
            spectrum_windows(r.channels[c].times, r.series[c], std::span(&window, 1), 20, pool)[0];
        // With weight 4, 100 points and amplitude 0.1 the scale is 200 and the channel adds 200 *
        // 0.01 = 2.
        const double scale = 0.5 * r.weights[c] * static_cast<double>(r.series[c].size());
        if (c == 0) {
            grid = s;
            sum.assign(s.amplitude.size(), 0.0);
        }
        // The test for an empty spectrum also keeps size() - 1 below from wrapping around.
        for (std::size_t j = 0; j < sum.size() && !s.amplitude.empty(); ++j) {
            // This channel's amplitude at the first channel's frequency j, interpolated.
            const double x = s.df > 0.0 ? (grid.frequency(j) - s.f0) / s.df : 0.0;
            // With f0 = 1 and df = 0.5, frequency 1.6 gives x = 1.2: left is 1, share 0.2. Beyond
            // either end of this channel's grid the clamps hold its end value.
            const auto left = static_cast<std::size_t>(
                std::clamp(std::floor(x), 0.0, static_cast<double>(s.amplitude.size() - 1)));
            const std::size_t right = std::min(left + 1, s.amplitude.size() - 1);
            const double share = std::clamp(x - static_cast<double>(left), 0.0, 1.0);
            const double a = (1.0 - share) * s.amplitude[left] + share * s.amplitude[right];
            sum[j] += scale * a * a;
        }
    }
    return sum;
}

}  // namespace

double joint_reduction(const ChannelResiduals& r, std::span<const double> t_mids, double hz) {
    double total = 0.0;
    for (std::size_t c = 0; c < r.series.size(); ++c)
        total += r.weights[c] * rss_reduction(r.channels[c].times, r.series[c], t_mids[c], hz);
    return total;
}

Peak highest_joint_peak(const ChannelResiduals& r, std::span<const double> t_mids,
                        FrequencyRange range, std::span<const double> excluded, double resolution,
                        WorkerPool& pool) {
    Peak best;
    double longest = 0.0;
    for (const Sampling& s : r.sampling) longest = std::max(longest, s.span);
    // The lowest frequency scanned has a period of ten times the longest span: 0.002 Hz for 50 s.
    const FrequencyRange window{std::max(range.low, 1.0 / (10.0 * longest)), range.high};
    // Written as a negation so that a NaN bound is refused along with an empty window.
    if (!(window.high >= window.low) || r.series.empty()) return best;
    Spectrum grid;
    std::vector<double> a = summed_drops(r, window, grid, pool);
    for (std::size_t j = 0; j < a.size(); ++j) {
        for (double hz : excluded) {
            // Zeroed rather than erased, so index j still matches the grid's frequency j.
            if (std::abs(grid.frequency(j) - hz) < resolution) a[j] = 0.0;
        }
    }
    // The highest few local maxima of the sum, each checked exactly.
    return best_of_highest_maxima(
        a, [&grid](std::size_t j) { return grid.frequency(j); },
        [&](double hz) { return joint_reduction(r, t_mids, hz); });
}

namespace {

std::vector<double> t_mids_of(std::span<const Model> models) {
    std::vector<double> t_mids;
    t_mids.reserve(models.size());
    for (const Model& m : models) t_mids.push_back(m.t_mid);
    return t_mids;
}

}  // namespace

int move_to_best_joint_peaks(std::vector<Model>& models, ChannelResiduals& residuals,
                             std::span<const Band> bands, double threshold, const std::string& unit,
                             WorkerPool& pool, std::vector<RefineResult>& out) {
    int moved = 0;
    std::vector<double> own;
    // Taken once, since a move changes only a, b and w.
    const std::vector<double> t_mids = t_mids_of(models);
    for (std::size_t k = 0; k < models[0].a.size(); ++k) {
        const Band* band = band_of(bands, k);
        if (!models[0].in_fit[k] || band == nullptr) continue;
        // Rebuilt for every component, because the previous pass added its own component back and
        // may have moved it.
        leave(models, residuals);
        // What every other component leaves, and what component k takes where it stands: a sine
        // at its frequency, or its own shape (a damped mode can fit better than a constant sine).
        double own_shape = 0.0;
        for (std::size_t c = 0; c < models.size(); ++c) {
            std::vector<double>& s = residuals.series[c];
            own.resize(s.size());
            component_values(models[c], k, residuals.channels[c].times, own);
            double drop = 0.0;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // The residual is kept before the component is added back: with 1 left and 2 of
                // its own, the drop is 9 - 1 = 8. A component that worsens the fit gives a
                // negative drop.
                const double left = s[i];
                s[i] += own[i];
                drop += s[i] * s[i] - left * left;
            }
            own_shape += residuals.weights[c] * drop;
        }
        const double own_hz = std::abs(models[0].w[k]) / two_pi;
        // The larger of the two is the mark to beat, so a damped mode is not moved merely because
        // a constant sine describes it poorly.
        const double here = std::max(joint_reduction(residuals, t_mids, own_hz), own_shape);
        // Nothing is excluded, as the other components are already subtracted from the series.
        const Peak peak = highest_joint_peak(residuals, t_mids, band->range(), {}, 0.0, pool);
        // At a threshold of 9 and 40 here, a peak of 48 leaves the component in place and one of
        // 50 moves it.
        if (!(peak.reduction - here > threshold)) continue;
        // Amplitudes are fitted per channel, but the frequency must stay the same in all of them:
        // the code above reads it from models[0] alone.
        for (std::size_t c = 0; c < models.size(); ++c) {
            const SineFit fit = fit_sine(residuals.channels[c].times, residuals.series[c],
                                         models[c].t_mid, peak.hz);
            models[c].a[k] = fit.a;
            models[c].b[k] = fit.b;
            models[c].w[k] = two_pi * peak.hz;
            out[c].components[k].notes.push_back(format_hz(
                "moved to the band's best peak in all channels (from %.8g %s)", own_hz, unit));
        }
        ++moved;
    }
    // Zero tells the caller's rounds of moving and refitting to stop.
    return moved;
}

}  // namespace wavetrak
