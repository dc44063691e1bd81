/*
 * Takes modes shared by several channels one at a time: the highest joint peak of the channels'
 * weighted residuals starts a new component, and all components so far are refitted together. An
 * accepted refit replaces the residuals and weights that the next search reads; a refused one is
 * dropped and its peak passed over. The first channel is the reference: its span sets the
 * resolution, and its amplitudes fill the lines returned.
 */
#include "refine/channel_lines.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "refine/channel_peaks.h"
#include "refine/channels.h"
#include "spectrum/detrend.h"
#include "spectrum/false_alarm.h"

namespace wavetrak {
namespace {

// What the extraction holds: the modes taken, their bands, and each channel's residual, weight
// and middle.
struct ChannelExtraction {
    // components and bands are pushed and popped together, and the fit's modes are read by the
    // same index, so a change to one order must be made in all.
    std::vector<Component> components;
    std::vector<Band> bands;
    std::vector<Sampling> sampling;
    std::vector<std::vector<double>> residual;
    std::vector<double> weights, t_mids;
    ChannelsResult fit;
};

// Each channel's residual, less its trend of the options' degree (and its mean), and its weight
// 1 / the residual's variance: the start, before any line.
void start_extraction(std::span<const ChannelPoints> channels, int trend, ChannelExtraction& x) {
    for (const ChannelPoints& c : channels) {
        x.sampling.push_back(describe_sampling(c.times));
        x.t_mids.push_back(0.5 * (x.sampling.back().t_first + x.sampling.back().t_last));
        x.residual.push_back(detrended(c.times, c.values, trend));
        double ss = 0.0;
        for (double v : x.residual.back()) ss += v * v;
        // The points over the sum of squares: 100 points with a sum of 25 weigh 4. A residual of
        // zeros gets 1, which avoids a division by zero.
        x.weights.push_back(ss > 0.0 ? static_cast<double>(c.times.size()) / ss : 1.0);
    }
}

// Each channel's residual and weight from the joint fit, and each mode's start from it (its
// amplitude, frequency and phase at t = 0 in the first channel).
void take_fit(std::span<const ChannelPoints> channels, ChannelsResult&& fit, ChannelExtraction& x) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
        x.residual[c] = residual_of(fit.channels[c], channels[c].times, channels[c].values);
        double ss = 0.0;
        for (double v : x.residual[c]) ss += v * v;
        // A channel left with no residual at all keeps the weight it had.
        if (ss > 0.0) x.weights[c] = static_cast<double>(channels[c].times.size()) / ss;
    }
    const RefineResult& ref = fit.channels[0];
    for (std::size_t k = 0; k < x.components.size(); ++k) {
        const RefinedComponent& r = ref.components[k];
        if (!r.in_fit) continue;
        const double omega = two_pi * r.freq_hz;
        x.components[k] = {r.amp, omega, r.phase + omega * ref.epoch};
    }
    // Moved only after the loops, which still read the fit through `fit` and `ref`.
    x.fit = std::move(fit);
}

// Whether the mode just added (the last) is kept: significant, and not walked within 1/T of
// another.
bool keeps_last(const ChannelsResult& fit, double resolution, bool automatic) {
    const std::vector<SharedMode>& modes = fit.modes.modes;
    const SharedMode& last = modes.back();
    for (std::size_t j = 0; j + 1 < modes.size(); ++j) {
        // With a resolution of 0.01 Hz, a new mode refined to 5.004 Hz beside one at 5.000 is
        // refused, one at 5.012 is not.
        if (std::abs(modes[j].freq_hz - last.freq_hz) < resolution) return false;
    }
    // A frequency without a finite deviation is refused in either case; significance counts only
    // in automatic extraction.
    return std::isfinite(last.freq_hz_sd) && (!automatic || last.significant);
}

std::vector<ExtractedLine> lines_of(const ChannelExtraction& x, double resolution) {
    std::vector<ExtractedLine> out;
    for (std::size_t k = 0; k < x.fit.modes.modes.size(); ++k) {
        const SharedMode& m = x.fit.modes.modes[k];
        const RefinedComponent& r = x.fit.channels[0].components[k];
        out.push_back(
            {{m.freq_hz, 0.0}, r.amp, std::isfinite(m.decay) ? m.decay : 0.0, r.snr, m.fap});
    }
    narrow_bands(out, resolution);
    return out;
}

}  // namespace

std::vector<ExtractedLine> extract_channel_lines(std::span<const ChannelPoints> channels,
                                                 const ExtractOptions& options, WorkerPool& pool) {
    ChannelExtraction x;
    if (channels.size() < 2 || options.count < 1) return {};
    start_extraction(channels, options.trend, x);
    const Sampling& ref = x.sampling[0];
    // The negated test also turns away a NaN span, before the division below.
    if (channels[0].times.size() < 8 || !(ref.span > 0.0)) return {};
    const double resolution = 1.0 / ref.span;
    const auto [lowest, highest] = searched_range(options.range, resolution, ref.nyquist);
    const double width = effective_width(channels[0].times, lowest, highest);
    RefineOptions refine_options;
    refine_options.decay = options.decay;
    refine_options.trend = options.trend;
    refine_options.fap_level = options.fap_level;
    std::vector<double> skipped;
    while (static_cast<int>(x.components.size()) < options.count) {
        // Refused peaks are passed along with the fitted ones: the residuals have not changed
        // since, so the search would otherwise meet the same peak again.
        std::vector<double> taken = skipped;
        for (const Component& c : x.components) taken.push_back(c.omega / two_pi);
        const ChannelResiduals residuals{channels, x.sampling, x.weights, x.residual};
        const Peak peak =
            highest_joint_peak(residuals, x.t_mids, {lowest, highest}, taken, resolution, pool);
        if (peak.hz == 0.0) break;
        const double fap =
            false_alarm_of_lines(peak.reduction, static_cast<int>(channels.size()), width);
        // Written so that a NaN probability stops the extraction too.
        if (options.automatic && !(fap <= options.fap_level)) break;
        x.components.push_back({1.0, two_pi * peak.hz, 0.0});
        x.bands.push_back({peak.hz, 0.5 * resolution});
        ChannelsResult fit;
        std::string error;
        // A failed fit and a refused mode end alike: take_fit is not run, so the earlier modes,
        // residuals and weights stand as they were.
        if (!refine_channels(channels, x.components, x.bands, refine_options, pool, fit, error) ||
            !keeps_last(fit, resolution, options.automatic)) {
            x.components.pop_back();
            x.bands.pop_back();
            skipped.push_back(peak.hz);
            if (skipped.size() > max_passed_over) break;
            continue;
        }
        // The residuals are about to change, so peaks refused against the old ones may be tried
        // again.
        skipped.clear();
        take_fit(channels, std::move(fit), x);
    }
    return lines_of(x, resolution);
}

}  // namespace wavetrak
