#include "identify/channel_lines.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "refine/channels_peaks.h"
#include "refine/channels_refine.h"
#include "spectrum/detrend.h"
#include "spectrum/false_alarm.h"

namespace wavetrak {
namespace {

// What the modes taken leave in each channel: its residual and weight 1 / the residual's
// variance, with the channel's sampling and middle.
struct ChannelsLeft {
    std::vector<Sampling> sampling;
    std::vector<double> t_mids, weights;
    std::vector<std::vector<double>> residual;
};

// Before any mode: each channel less its trend of the options' degree (and its mean).
ChannelsLeft left_by_trend(std::span<const ChannelPoints> channels, int trend) {
    ChannelsLeft left;
    for (const ChannelPoints& c : channels) {
        left.sampling.push_back(describe_sampling(c.times));
        left.t_mids.push_back(0.5 * (left.sampling.back().t_first + left.sampling.back().t_last));
        left.residual.push_back(detrended(c.times, c.values, trend));
        double ss = 0.0;
        for (double v : left.residual.back()) ss += v * v;
        left.weights.push_back(ss > 0.0 ? static_cast<double>(c.times.size()) / ss : 1.0);
    }
    return left;
}

// After the joint fit `fit`: each channel's residual, and its weight where the residual holds
// anything (the weight before, where it does not).
ChannelsLeft left_by_fit(std::span<const ChannelPoints> channels, const ChannelsResult& fit,
                         ChannelsLeft left) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
        left.residual[c] = residual_of(fit.channels[c], channels[c].times, channels[c].values);
        double ss = 0.0;
        for (double v : left.residual[c]) ss += v * v;
        if (ss > 0.0) left.weights[c] = static_cast<double>(channels[c].times.size()) / ss;
    }
    return left;
}

// Each mode's start from the joint fit (its amplitude, frequency and phase at t = 0 in the
// first channel); a mode the fit left out keeps the start it had.
std::vector<StartComponent> starts_from(const ChannelsResult& fit,
                                        std::vector<StartComponent> starts) {
    const RefineResult& ref = fit.channels[0];
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const RefinedComponent& r = ref.components[k];
        if (!r.in_fit) continue;
        starts[k] = {{r.amp, two_pi * r.freq_hz, phase_at_zero(r, ref.epoch)}};
    }
    return starts;
}

// Whether the mode just added (the last) is kept: significant, and not walked within 1/T of
// another.
bool keeps_last(const ChannelsResult& fit, double resolution, bool automatic) {
    const std::vector<SharedMode>& modes = fit.modes.modes;
    const SharedMode& last = modes.back();
    for (std::size_t j = 0; j + 1 < modes.size(); ++j) {
        if (std::abs(modes[j].freq_hz - last.freq_hz) < resolution) return false;
    }
    return std::isfinite(last.freq_hz_sd) && (!automatic || last.significant);
}

std::vector<ExtractedLine> lines_of(const ChannelsResult& fit, double resolution) {
    std::vector<ExtractedLine> out;
    out.reserve(fit.modes.modes.size());
    for (std::size_t k = 0; k < fit.modes.modes.size(); ++k) {
        const SharedMode& m = fit.modes.modes[k];
        const RefinedComponent& r = fit.channels[0].components[k];
        out.push_back(
            {{m.freq_hz, 0.0}, r.amp, std::isfinite(m.decay) ? m.decay : 0.0, r.snr, m.fap});
    }
    narrow_bands(out, resolution);
    return out;
}

}  // namespace

Result<std::vector<ExtractedLine>> extract_channel_lines(std::span<const ChannelPoints> channels,
                                                         const ExtractOptions& options,
                                                         WorkerPool& pool) {
    if (channels.size() < 2) return Failure{"lines in all channels together need two or more"};
    ChannelsLeft left = left_by_trend(channels, options.trend);
    const Sampling& ref = left.sampling[0];
    if (Status searchable = searchable_record(channels[0].times.size(), ref, options.range);
        !searchable)
        return Failure{"channel 1: " + searchable.error()};
    if (options.count < 1) return std::vector<ExtractedLine>{};
    const double resolution = 1.0 / ref.span;
    const FrequencyRange searched = searched_range(options.range, resolution, ref.nyquist);
    const double width = effective_width(channels[0].times, searched.low, searched.high);
    RefineOptions refine_options;
    refine_options.decay = options.decay;
    refine_options.trend = options.trend;
    refine_options.fap_level = options.fap_level;
    // Each fit judges whether the mode just taken is there, rated where it stopped as the
    // one-record extraction's fits are.
    refine_options.rate_unconverged = true;
    // The modes taken, their bands and their last joint fit.
    std::vector<StartComponent> components;
    std::vector<Band> bands;
    ChannelsResult taken;
    // Why the last joint fit failed, where one did: where no mode could be taken, the
    // extraction's failure.
    std::string failed;
    auto try_mode = [&](std::span<const double> skipped) -> Tried {
        std::vector<double> near(skipped.begin(), skipped.end());
        for (const Component& c : components) near.push_back(c.omega / two_pi);
        const ChannelResiduals residuals{channels, left.sampling, left.weights, left.residual};
        const Peak peak =
            highest_joint_peak(residuals, left.t_mids, searched, near, resolution, pool);
        if (peak.hz == 0.0) return {};
        const double fap =
            false_alarm_of_lines(peak.reduction, static_cast<int>(channels.size()), width);
        if (options.automatic && !(fap <= options.fap_level)) return {};
        components.push_back({{1.0, two_pi * peak.hz, 0.0}});
        bands.push_back({peak.hz, 0.5 * resolution});
        Result<ChannelsResult> fit =
            refine_channels(channels, components, bands, refine_options, pool);
        if (!fit) failed = fit.error();
        if (!fit || !keeps_last(*fit, resolution, options.automatic)) {
            components.pop_back();
            bands.pop_back();
            return {Tried::passed_over, peak.hz};
        }
        left = left_by_fit(channels, *fit, std::move(left));
        components = starts_from(*fit, std::move(components));
        taken = *std::move(fit);
        return {Tried::taken, peak.hz};
    };
    take_in_turn(
        options.count, [&] { return static_cast<int>(components.size()); }, try_mode);
    if (components.empty() && !failed.empty())
        return Failure{"the joint fit of the channels failed: " + failed};
    return lines_of(taken, resolution);
}

}  // namespace wavetrak
