#include "refine/channels_refine.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>

#include "refine/channels_peaks.h"
#include "refine/covariance.h"
#include "refine/linear_solve.h"
#include "refine/normal_equations.h"
#include "refine/notes.h"
#include "refine/phase_walk.h"
#include "refine/record_problem.h"
#include "refine/starts.h"
#include "spectrum/false_alarm.h"
#include "spectrum/sampling.h"

namespace wavetrak {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string channel_name(std::size_t c) { return "channel " + std::to_string(c + 1); }

// What the joint fit moves: each channel's model and weight, with the channels' sampling, the
// layout of the shared and own parameters and the system last solved.
struct JointState {
    std::vector<Sampling> sampling;
    std::vector<Model> models;
    std::vector<double> weights;  // 1 / each channel's noise variance
    ChannelLayout layout;
    JointSystem system;
};

// What rates the fit at its solution (estimate_channel_noise).
struct ChannelNoise {
    std::vector<NoiseEstimate> noise;         // per channel
    std::vector<std::vector<double>> energy;  // each component's sum of squares, per channel
    std::vector<double> shared_factor;        // per component
};

// Each channel's sampling, unless the channels cannot be fitted together.
Result<std::vector<Sampling>> describe_channels(std::span<const ChannelPoints> channels,
                                                const RefineOptions& options) {
    if (channels.size() < 2) return Failure{"a joint fit of channels needs at least two of them"};
    if (options.trend < 0 || options.trend > 5 || (options.trend > 0 && !options.offset))
        return Failure{"a trend is of degree 0 to 5, and goes with the offset"};
    std::vector<Sampling> sampling;
    sampling.reserve(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        sampling.push_back(describe_sampling(channels[c].times));
        if (channels[c].times.size() < 2 || !(sampling[c].span > 0.0)) {
            return Failure{channel_name(c) +
                           ": the signal needs at least 2 points at increasing times"};
        }
    }
    return sampling;
}

// Each channel's model at the reference's components (started there as a refinement starts
// them, its notes in `out`), its amplitudes, phases and offset fitted with the frequencies held;
// each channel's weight from what that leaves.
struct StartedModels {
    std::vector<Model> models;
    std::vector<double> weights;
    int iterations = 0;  // the most a channel's fit took
};
Result<StartedModels> start_models(std::span<const ChannelPoints> channels,
                                   std::span<const Sampling> sampling,
                                   std::span<const StartComponent> start,
                                   std::span<const Band> bands, const RefineOptions& options,
                                   double epoch, WorkerPool& pool, std::vector<RefineResult>& out) {
    const std::size_t k_count = start.size();
    StartedModels started;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        started.models.push_back(
            empty_model(channels[c].values, k_count, sampling[c], epoch, options));
    }
    std::vector<Model>& models = started.models;
    start_components(models[0], channels[0].times, channels[0].values, start, bands, sampling[0],
                     options.frequency_unit, pool, out[0].components);
    std::vector<Eigen::MatrixXd> normal(2);
    Eigen::VectorXd gradient;
    LinearWork work;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        Model& m = models[c];
        m.w = models[0].w;
        m.in_fit = models[0].in_fit;
        for (std::size_t k = 0; k < k_count; ++k) out[c].components[k].in_fit = m.in_fit[k] != 0;
        m.fit_frequencies = m.fit_decay = false;
        m.hold_decay = options.decay && take_known_decays(m, start) > 0;
        m.number_parameters();
        const double n = static_cast<double>(channels[c].times.size());
        if (m.n_parameters >= static_cast<int>(n)) {
            return Failure{channel_name(c) + ": " + std::to_string(channels[c].times.size()) +
                           " points cannot determine its " + std::to_string(m.n_parameters) +
                           " parameters: more points than parameters are needed"};
        }
        // The problem is linear: with projection, one exact solve.
        FitStatistics linear;
        if (options.project &&
            solve_linear(m, channels[c].times, channels[c].values, pool, nullptr, {}, work)) {
            linear.iterations = 1;
            linear.ssr = sum_of_squares(m, channels[c].times, channels[c].values, pool);
        } else {
            linear = levenberg_marquardt(m, channels[c].times, channels[c].values, pool,
                                         options.max_iterations, normal, gradient);
        }
        started.iterations = std::max(started.iterations, linear.iterations);
        m.hold_decay = false;
        started.weights.push_back(linear.ssr > 0.0 ? (n - m.n_parameters) / linear.ssr : 1.0);
    }
    return started;
}

// Each component's decay to start from where the start does not know it: each channel's start
// (start_decays), averaged over the channels as they inform it (weight times amplitude squared).
void start_shared_decays(std::span<const ChannelPoints> channels,
                         std::span<const StartComponent> start, JointState& fit) {
    const std::size_t n_components = fit.models[0].a.size();
    std::vector<double> sum(n_components, 0.0), total(n_components, 0.0);
    for (std::size_t c = 0; c < channels.size(); ++c) {
        Model& m = fit.models[c];
        start_decays(m, channels[c].times, channels[c].values, start);
        for (std::size_t k = 0; k < m.a.size(); ++k) {
            const double info = fit.weights[c] * (m.a[k] * m.a[k] + m.b[k] * m.b[k]);
            sum[k] += info * m.lambda[k];
            total[k] += info;
        }
    }
    for (Model& m : fit.models) {
        for (std::size_t k = 0; k < m.a.size(); ++k) {
            if (std::isfinite(start[k].decay)) continue;
            m.lambda[k] = total[k] > 0.0 ? sum[k] / total[k] : 0.0;
        }
    }
}

// Degrees of freedom of a channel of `n_points` points: its points less its own parameters and its
// share of the shared ones.
double channel_dof(const JointState& fit, std::size_t n_points) {
    return static_cast<double>(n_points) - fit.layout.n_own -
           static_cast<double>(fit.layout.n_shared) / static_cast<double>(fit.models.size());
}

// Each channel's weight from its residual in the joint fit: its degrees of freedom over its sum
// of squares.
void reweigh(std::span<const ChannelPoints> channels, JointState& fit) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const double dof = channel_dof(fit, channels[c].times.size());
        if (fit.system.ssr[c] > 0.0 && dof > 0.0) fit.weights[c] = dof / fit.system.ssr[c];
    }
}

// The joint fit with the first weights, then again with each channel's noise variance from
// its residual in the joint fit; then rounds of moving components to their band's best peak in
// all channels together and fitting again, as a refinement of one channel makes them.
FitStatistics fit_jointly(std::span<const ChannelPoints> channels, std::span<const Band> bands,
                          const RefineOptions& options, int budget, WorkerPool& pool,
                          JointState& fit, ChannelsResult& result) {
    auto fit_all = [&] {
        FitStatistics s = joint_levenberg_marquardt(fit.models, channels, fit.weights, fit.layout,
                                                    pool, budget, fit.system, options.project);
        result.iterations += s.iterations;
        budget -= s.iterations;
        return s;
    };
    FitStatistics solution = fit_all();
    reweigh(channels, fit);
    if (budget >= 1) solution = fit_all();
    const double dof = static_cast<double>(result.n_points - result.n_parameters);
    for (int round = 1; round <= options.max_peak_rounds && budget >= 1; ++round) {
        ChannelResiduals residuals{channels, fit.sampling, fit.weights, {}};
        if (move_to_best_joint_peaks(fit.models, residuals, bands,
                                     9.0 * fit.system.weighted_ssr / dof, options.frequency_unit,
                                     pool, result.channels) == 0) {
            break;
        }
        for (RefineResult& r : result.channels) {
            r.peak_rounds = round;
            r.peak_rounds_out = round == options.max_peak_rounds;
        }
        solution = fit_all();
    }
    return solution;
}

// Each channel's noise near each component (estimate_noise at its own noise variance), each
// component's sum of squares in each channel, and the factor of each shared parameter: the
// channels' noise factors squared, averaged as the channels inform it (weight times sum of
// squares), and its root.
ChannelNoise estimate_channel_noise(std::span<const ChannelPoints> channels, WorkerPool& pool,
                                    const JointState& fit) {
    const std::size_t k_count = fit.models[0].a.size();
    std::vector<double> sum(k_count, 0.0), total(k_count, 0.0);
    ChannelNoise out;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const ChannelPoints& points = channels[c];
        const double s2 = 1.0 / fit.weights[c];
        out.noise.push_back(
            estimate_noise(fit.models[c], points.times, points.values, fit.sampling[c], s2, pool));
        std::vector<double> values(points.times.size());
        out.energy.emplace_back(k_count, 0.0);
        for (std::size_t k = 0; k < k_count; ++k) {
            component_values(fit.models[c], k, points.times, values);
            double e = 0.0;
            for (double v : values) e += v * v;
            out.energy[c][k] = e;
            const double factor = out.noise[c].factor[k];
            sum[k] += fit.weights[c] * e * factor * factor;
            total[k] += fit.weights[c] * e;
        }
    }
    out.shared_factor.resize(k_count);
    for (std::size_t k = 0; k < k_count; ++k)
        out.shared_factor[k] = total[k] > 0.0 ? std::sqrt(sum[k] / total[k]) : 1.0;
    return out;
}

// A channel's covariance blocks, each formed once.
struct ChannelBlocks {
    Eigen::MatrixXd own, own_shared, shared;
};

// Where parameter `slot` of component k of a channel's model sits: among the shared (true) or
// the channel's own, and its place; -1 where it is not fitted.
struct Place {
    bool shared = false;
    int index = -1;
};
Place place_of(const Model& m, const ChannelLayout& layout, std::size_t k, int slot) {
    if (slot < 0 || m.first[k] < 0) return {};
    const auto i = static_cast<std::size_t>(m.first[k] + slot);
    return layout.shared_of[i] >= 0 ? Place{true, layout.shared_of[i]}
                                    : Place{false, layout.own_of[i]};
}

double entry(const ChannelBlocks& b, Place i, Place j) {
    if (i.index < 0 || j.index < 0) return 0.0;
    if (i.shared && j.shared) return b.shared(i.index, j.index);
    if (!i.shared && !j.shared) return b.own(i.index, j.index);
    return i.shared ? b.own_shared(j.index, i.index) : b.own_shared(i.index, j.index);
}

// The covariance of component k's (a, b, w, lambda) in channel c, as the joint fit gives it
// for white noise.
Eigen::Matrix4d component_covariance(const JointState& fit, const ChannelBlocks& blocks,
                                     std::size_t c, std::size_t k) {
    const Model& m = fit.models[c];
    const Place places[4] = {place_of(m, fit.layout, k, 0), place_of(m, fit.layout, k, 1),
                             place_of(m, fit.layout, k, m.fit_frequencies ? 2 : -1),
                             place_of(m, fit.layout, k, m.fit_decay ? m.decay_slot() : -1)};
    Eigen::Matrix4d cov;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) cov(i, j) = entry(blocks, places[i], places[j]);
    return cov;
}

// Channel c's components, offset and trend in the user's terms, with their deviations.
void set_channel_values(const JointState& fit, const ChannelNoise& rated,
                        const JointCovariance& cov, std::size_t c, std::span<const Band> bands,
                        RefineResult& out) {
    const Model& m = fit.models[c];
    const ChannelBlocks blocks{cov.own(c), cov.own_shared(c), cov.shared()};
    for (std::size_t k = 0; k < m.a.size(); ++k) {
        RefinedComponent& r = out.components[k];
        if (!r.in_fit) {
            const Band* band = band_of(bands, k);
            r.freq_hz = band != nullptr ? band->centre : 0.0;
            r.amp_sd = r.freq_hz_sd = r.phase_sd = r.snr = nan;
            continue;
        }
        const Eigen::Matrix4d c4 =
            cov.determined() ? component_covariance(fit, blocks, c, k) : Eigen::Matrix4d::Zero();
        set_user_values(m.a[k], m.b[k], m.w[k], m.fit_decay ? m.lambda[k] : nan, c4,
                        m.t_mid - out.epoch, r);
        // Each deviation scaled by its noise factor once it is in the user's terms: the
        // channel's for the amplitude and phase, the shared one for the frequency and the decay.
        // (Scaled before, the phase at the epoch, the difference of the phase at the middle and
        // the frequency times the time between, both large and strongly correlated for a mode
        // that dies early, would lose the cancellation and come out several times too large.)
        const double own_factor = rated.noise[c].factor[k];
        const double shared_factor = rated.shared_factor[k];
        r.amp_sd *= own_factor;
        r.phase_sd *= own_factor;
        r.freq_hz_sd *= shared_factor;
        r.decay_sd *= shared_factor;
        r.zeta_sd *= shared_factor;
        r.q_sd *= shared_factor;
        r.freq_natural_hz_sd *= shared_factor;
        if (!cov.determined()) {
            r.amp_sd = r.freq_hz_sd = r.phase_sd = r.decay_sd = r.zeta_sd = r.q_sd = nan;
            r.freq_natural_hz_sd = nan;
        }
    }
    out.has_offset = m.offset_index >= 0;
    if (!out.has_offset) return;
    auto deviation = [&](int i) {
        const int own = fit.layout.own_of[static_cast<std::size_t>(i)];
        return cov.determined() ? std::sqrt(blocks.own(own, own)) * rated.noise[c].offset_factor
                                : nan;
    };
    out.offset = m.offset;
    out.offset_sd = deviation(m.offset_index);
    out.trend = m.trend;
    out.trend_sd.clear();
    for (std::size_t d = 0; d < m.trend.size(); ++d)
        out.trend_sd.push_back(deviation(m.offset_index + 1 + static_cast<int>(d)));
}

// Component k's chi^2 in channel c: its sum of squares over the channel's noise variance, as
// rated_energy reads it against the noise near it.
double channel_chi2(const JointState& fit, const ChannelNoise& rated, std::size_t c,
                    std::size_t k) {
    const NoiseEstimate& noise = rated.noise[c];
    return fit.weights[c] *
           rated_energy(rated.energy[c][k], 1.0 / fit.weights[c], noise.factor[k], noise.dof[k]);
}

// The false-alarm probability of component k's amplitude in channel c at the shared
// frequency, over the channels (1 - (1 - p)^C): its chi^2 (channel_chi2) at 2 degrees of freedom.
double channel_false_alarm(const JointState& fit, const ChannelNoise& rated, std::size_t c,
                           std::size_t k) {
    const double chi2 = channel_chi2(fit, rated, c, k);
    const double single = false_alarm_of_lines(chi2, 1, 0.0);
    return -std::expm1(static_cast<double>(fit.models.size()) * std::log1p(-single));
}

// Channel c's notes as a refinement's, its components rated at the shared frequency; the
// deviations are already scaled by their noise factors.
void rate_channel(const JointState& fit, const ChannelNoise& rated, std::size_t c,
                  std::span<const Band> bands, const RefineOptions& options, RefineResult& out) {
    NoiseEstimate noise = rated.noise[c];
    for (std::size_t k = 0; k < noise.factor.size(); ++k) {
        noise.factor[k] = 1.0;
        if (out.components[k].in_fit) noise.fap[k] = channel_false_alarm(fit, rated, c, k);
    }
    noise.offset_factor = 1.0;
    add_noise_and_notes(noise, bands, fit.sampling[c], options, out);
    for (std::size_t k = 0; k < noise.factor.size(); ++k)
        out.components[k].noise_factor = rated.noise[c].factor[k];
    out.offset_noise_factor = rated.noise[c].offset_factor;
}

}  // namespace

namespace {

// A channel's part in mode k: its amplitude, and its amplitude and phase against the reference
// channel's, their deviations from the joint covariance of (a_c, b_c, a_r, b_r, w).
ShapeEntry shape_entry(const JointState& fit, const ChannelNoise& rated, const JointCovariance& cov,
                       std::size_t c, std::size_t k, const RefinedComponent& own,
                       const RefinedComponent& ref) {
    ShapeEntry e;
    e.amp = own.amp;
    e.amp_sd = own.amp_sd;
    e.fap = own.fap;
    e.significant = is_significant(own);
    e.phase_determined = e.significant && is_significant(ref);
    if (c == 0) {
        e.ratio = 1.0;
        e.ratio_sd = e.phase = e.phase_sd = 0.0;
        return e;
    }
    const Model& mc = fit.models[c];
    const Model& mr = fit.models[0];
    const double ac = mc.a[k], bc = mc.b[k], ar = mr.a[k], br = mr.b[k];
    const double amp_c2 = ac * ac + bc * bc, amp_r2 = ar * ar + br * br;
    e.ratio = std::sqrt(amp_c2 / amp_r2);
    double phase = std::remainder(own.phase - ref.phase, 2.0 * std::numbers::pi);
    e.phase = phase <= -std::numbers::pi ? phase + 2.0 * std::numbers::pi : phase;
    if (!cov.determined()) {
        e.ratio_sd = e.phase_sd = nan;
        return e;
    }
    const ChannelBlocks cb{cov.own(c), cov.own_shared(c), cov.shared()};
    const ChannelBlocks rb{cov.own(0), cov.own_shared(0), cov.shared()};
    const Eigen::MatrixXd across = cov.own_own(c, 0);
    const Place pc[2] = {place_of(mc, fit.layout, k, 0), place_of(mc, fit.layout, k, 1)};
    const Place pr[2] = {place_of(mr, fit.layout, k, 0), place_of(mr, fit.layout, k, 1)};
    const Place pw = place_of(mc, fit.layout, k, mc.fit_frequencies ? 2 : -1);
    const double fc = rated.noise[c].factor[k], fr = rated.noise[0].factor[k];
    const double fw = rated.shared_factor[k];
    Eigen::Matrix<double, 5, 5> v;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            v(i, j) = entry(cb, pc[i], pc[j]) * fc * fc;
            v(2 + i, 2 + j) = entry(rb, pr[i], pr[j]) * fr * fr;
            v(i, 2 + j) = v(2 + j, i) = across(pc[i].index, pr[j].index) * fc * fr;
        }
        v(i, 4) = v(4, i) = entry(cb, pc[i], pw) * fc * fw;
        v(2 + i, 4) = v(4, 2 + i) = entry(rb, pr[i], pw) * fr * fw;
    }
    v(4, 4) = entry(cb, pw, pw) * fw * fw;
    const double ratio = e.ratio, amps = std::sqrt(amp_c2 * amp_r2);
    Eigen::Matrix<double, 5, 1> g_ratio, g_phase;
    g_ratio << ac / amps, bc / amps, -ratio * ar / amp_r2, -ratio * br / amp_r2, 0.0;
    g_phase << bc / amp_c2, -ac / amp_c2, -br / amp_r2, ar / amp_r2, mc.t_mid - mr.t_mid;
    e.ratio_sd = std::sqrt(g_ratio.dot(v * g_ratio));
    e.phase_sd = std::sqrt(g_phase.dot(v * g_phase));
    return e;
}

// Mode k's shared values from the reference channel's component, and its false-alarm
// probability in all channels together over the frequencies from 1/T to the reference's
// Nyquist frequency.
SharedMode shared_mode(const JointState& fit, const ChannelNoise& rated,
                       std::span<const ChannelPoints> channels, std::size_t k,
                       const ChannelsResult& result, const RefineOptions& options,
                       bool determined) {
    const RefinedComponent& ref = result.channels[0].components[k];
    SharedMode mode;
    mode.freq_hz = ref.freq_hz;
    mode.freq_hz_sd = ref.freq_hz_sd;
    mode.decay = ref.decay;
    mode.decay_sd = ref.decay_sd;
    mode.zeta = ref.zeta;
    mode.zeta_sd = ref.zeta_sd;
    mode.q = ref.q;
    mode.q_sd = ref.q_sd;
    mode.freq_natural_hz = ref.freq_natural_hz;
    mode.freq_natural_hz_sd = ref.freq_natural_hz_sd;
    if (!ref.in_fit) {
        mode.notes.push_back("no usable start: left out");
        return mode;
    }
    if (!result.converged() && !options.rate_unconverged) {
        // Where the fit stopped short of its minimum nothing is rated: no false-alarm
        // probability, not significant.
        mode.fap = std::numeric_limits<double>::quiet_NaN();
        mode.significant = false;
        mode.notes.emplace_back("not converged");
        return mode;
    }
    double chi2 = 0.0;
    for (std::size_t c = 0; c < channels.size(); ++c) chi2 += channel_chi2(fit, rated, c, k);
    const Sampling& s = fit.sampling[0];
    const double width = effective_width(channels[0].times, 1.0 / s.span, s.nyquist);
    mode.fap = false_alarm_of_lines(chi2, static_cast<int>(channels.size()), width);
    mode.significant = determined && mode.fap <= options.fap_level;
    char text[160];
    if (!determined) {
        mode.notes.emplace_back("undetermined: the channels cannot determine every parameter");
    } else if (!mode.significant) {
        std::snprintf(text, sizeof text,
                      "not significant (false-alarm probability %.2g in all channels together: "
                      "needs at most %.2g)",
                      mode.fap, options.fap_level);
        mode.notes.emplace_back(text);
    }
    if (!ref.notes.empty() && !is_significant(ref) && mode.significant) {
        mode.notes.emplace_back(
            "the reference channel is near a node of this mode: the shape "
            "is relative to a channel that barely moves");
    }
    if (!result.converged()) mode.notes.emplace_back("not converged");
    return mode;
}

// The modal assurance criterion between the modes' shapes, each a vector of the channels'
// complex amplitudes: |phi_j^H phi_k|^2 / (|phi_j|^2 |phi_k|^2).
std::vector<double> assurance(const std::vector<SharedMode>& modes,
                              const std::vector<RefineResult>& channels) {
    const std::size_t k_count = modes.size();
    std::vector<Eigen::VectorXcd> shapes(k_count, Eigen::VectorXcd(channels.size()));
    for (std::size_t k = 0; k < k_count; ++k) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const RefinedComponent& r = channels[c].components[k];
            shapes[k][static_cast<Eigen::Index>(c)] = std::polar(r.amp, r.phase);
        }
    }
    std::vector<double> mac(k_count * k_count, nan);
    for (std::size_t j = 0; j < k_count; ++j) {
        for (std::size_t k = 0; k < k_count; ++k) {
            if (!channels[0].components[j].in_fit || !channels[0].components[k].in_fit) continue;
            const double cross = std::norm(shapes[j].dot(shapes[k]));
            mac[j * k_count + k] = cross / (shapes[j].squaredNorm() * shapes[k].squaredNorm());
        }
    }
    return mac;
}

// Channel c's phases against the reference across the significant modes, as a delay.
ChannelDelay channel_delay(const std::vector<SharedMode>& modes, std::size_t c) {
    double sxx = 0.0, sxd = 0.0;
    std::vector<std::pair<double, double>> points;  // (2 pi f, phase less a multiple of pi) / sd
    for (const SharedMode& m : modes) {
        if (!m.significant || c >= m.shape.size()) continue;
        const ShapeEntry& e = m.shape[c];
        if (!e.significant || !e.phase_determined || !(e.phase_sd > 0.0)) continue;
        const double off = e.phase - pi * std::round(e.phase / pi);
        const double x = two_pi * m.freq_hz / e.phase_sd, d = off / e.phase_sd;
        sxx += x * x;
        sxd += x * d;
        points.emplace_back(x, d);
    }
    ChannelDelay delay;
    delay.modes = static_cast<int>(points.size());
    if (points.size() < 2 || !(sxx > 0.0)) return delay;
    delay.seconds = sxd / sxx;
    delay.seconds_sd = 1.0 / std::sqrt(sxx);
    double chi2 = 0.0;
    for (const auto& [x, d] : points) chi2 += (d - x * delay.seconds) * (d - x * delay.seconds);
    // The misfit of a delay: within what the deviations allow (chi-square of n - 1 degrees of
    // freedom, a generous bound, as the phases' deviations of fast-decaying modes are rough).
    const auto dof = static_cast<double>(points.size() - 1);
    delay.apparent = std::abs(delay.seconds) >= 5.0 * delay.seconds_sd &&
                     chi2 <= 4.0 * dof + 6.0 * std::sqrt(2.0 * dof);
    return delay;
}

// What each channel's result says of the whole fit.
void set_fit_summary(std::span<const ChannelPoints> channels, const JointState& fit,
                     ChannelsResult& result) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
        RefineResult& r = result.channels[c];
        const auto n = static_cast<double>(channels[c].times.size());
        r.n_points = static_cast<int>(channels[c].times.size());
        r.n_parameters = result.n_parameters;
        r.iterations = result.iterations;
        r.stop = result.stop;
        r.rms_after = std::sqrt(fit.system.ssr[c] / n);
        r.rms_before = nan;
        r.t_mid = fit.models[c].t_mid;
        r.half_span = fit.models[c].half_span;
        r.span = fit.sampling[c].span;
    }
}

// A mode whose alias fits nearly as well in a channel (on uneven times) is ambiguous: the first
// such channel's note, naming it.
void add_channel_alias(std::span<const RefineResult> channels, std::size_t k, SharedMode& mode) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::vector<std::string>& notes = channels[c].components[k].notes;
        const auto alias = std::find_if(notes.begin(), notes.end(), [](const std::string& n) {
            return n.rfind("alias of ", 0) == 0;
        });
        if (alias == notes.end()) continue;
        mode.notes.push_back(*alias + " in channel " + std::to_string(c + 1));
        return;
    }
}

}  // namespace

namespace {

// The joint fit's start: each channel's model at the starts (their notes, the epoch and the
// counts in `result`), the starts' bands scanned in all channels together, the shared decays
// and the layout of the parameters; unless the channels or their points cannot be fitted.
Result<JointState> start_joint_fit(std::span<const ChannelPoints> channels,
                                   std::span<const StartComponent> start,
                                   std::span<const Band> bands, const RefineOptions& options,
                                   WorkerPool& pool, ChannelsResult& result) {
    Result<std::vector<Sampling>> sampling = describe_channels(channels, options);
    if (!sampling) return Failure{sampling.error()};
    JointState fit;
    fit.sampling = *std::move(sampling);
    double first_time = fit.sampling[0].t_first;
    for (const Sampling& s : fit.sampling) first_time = std::min(first_time, s.t_first);
    const double epoch = options.has_epoch ? options.epoch : options.decay ? first_time : 0.0;
    result.channels.resize(channels.size());
    for (RefineResult& r : result.channels) {
        r.components.resize(start.size());
        r.epoch = epoch;
    }
    result.modes.epoch = epoch;
    Result<StartedModels> started =
        start_models(channels, fit.sampling, start, bands, options, epoch, pool, result.channels);
    if (!started) return Failure{started.error()};
    fit.models = std::move(started->models);
    fit.weights = std::move(started->weights);
    result.iterations = started->iterations;
    if (options.max_peak_rounds > 0) {
        // The starts' bands scanned in all channels together: the search saw the reference alone,
        // which may stand near a node of a mode.
        ChannelResiduals residuals{channels, fit.sampling, fit.weights, {}};
        move_to_best_joint_peaks(fit.models, residuals, bands, 9.0, options.frequency_unit, pool,
                                 result.channels);
    }
    const auto unknown = [](const StartComponent& c) { return !std::isfinite(c.decay); };
    if (options.decay && std::any_of(start.begin(), start.end(), unknown))
        start_shared_decays(channels, start, fit);
    for (Model& m : fit.models) {
        m.fit_frequencies = !options.hold_frequencies;
        m.fit_decay = options.decay;
        m.number_parameters();
    }
    fit.layout = channel_layout(fit.models[0]);
    result.n_parameters =
        fit.layout.n_shared + fit.layout.n_own * static_cast<int>(channels.size());
    for (const ChannelPoints& c : channels) result.n_points += static_cast<int>(c.times.size());
    if (result.n_parameters >= result.n_points) {
        return Failure{std::to_string(result.n_points) + " points cannot determine " +
                       std::to_string(result.n_parameters) + " parameters with uncertainties"};
    }
    return fit;
}

// The modes shared by the channels (shared_mode, each channel's part in its shape, a node's
// note), the assurance between their shapes and each channel's apparent delay.
void add_shared_modes(std::span<const ChannelPoints> channels, const JointState& fit,
                      const ChannelNoise& rated, const JointCovariance& cov,
                      const RefineOptions& options, ChannelsResult& result) {
    const std::size_t k_count = fit.models[0].a.size();
    for (std::size_t k = 0; k < k_count; ++k) {
        SharedMode mode = shared_mode(fit, rated, channels, k, result, options, cov.determined());
        for (std::size_t c = 0; c < channels.size() && result.channels[0].components[k].in_fit;
             ++c) {
            mode.shape.push_back(shape_entry(fit, rated, cov, c, k,
                                             result.channels[c].components[k],
                                             result.channels[0].components[k]));
        }
        if (mode.significant) add_channel_alias(result.channels, k, mode);
        // A channel where a significant mode is not: a node, its phase not determined.
        for (std::size_t c = 0; c < mode.shape.size() && mode.significant; ++c) {
            if (mode.shape[c].significant) continue;
            result.channels[c].components[k].notes.emplace_back(
                "a node of this mode: not significant in this channel, so its phase here is "
                "undetermined");
        }
        result.modes.modes.push_back(std::move(mode));
    }
    result.modes.mac = assurance(result.modes.modes, result.channels);
    result.delays.resize(channels.size());
    for (std::size_t c = 1; c < channels.size(); ++c) {
        result.delays[c] = channel_delay(result.modes.modes, c);
        if (!result.delays[c].apparent) continue;
        for (RefinedComponent& r : result.channels[c].components) {
            if (r.in_fit) r.notes.push_back(delay_note(result.delays[c]));
        }
    }
}

}  // namespace

Result<ChannelsResult> refine_channels(std::span<const ChannelPoints> channels,
                                       std::span<const StartComponent> start,
                                       std::span<const Band> bands, const RefineOptions& options,
                                       WorkerPool& pool) {
    ChannelsResult result;
    Result<JointState> started = start_joint_fit(channels, start, bands, options, pool, result);
    if (!started) return Failure{started.error()};
    JointState& fit = *started;
    const FitStatistics solution = fit_jointly(
        channels, bands, options, options.max_iterations - result.iterations, pool, fit, result);
    result.stop = solution.stop;
    set_fit_summary(channels, fit, result);
    const ChannelNoise rated = estimate_channel_noise(channels, pool, fit);
    const double s2 = fit.system.weighted_ssr / (result.n_points - result.n_parameters);
    const JointCovariance cov(fit.system, s2);
    for (std::size_t c = 0; c < channels.size(); ++c) {
        set_channel_values(fit, rated, cov, c, bands, result.channels[c]);
        result.channels[c].model = fit.models[c];
        rate_channel(fit, rated, c, bands, options, result.channels[c]);
        add_alias_notes(fit.models[c], channels[c].times, channels[c].values, fit.sampling[c],
                        1.0 / fit.weights[c], options.frequency_unit, pool, result.channels[c]);
    }
    add_shared_modes(channels, fit, rated, cov, options, result);
    return result;
}

std::string delay_note(const ChannelDelay& delay) {
    char text[240];
    std::snprintf(text, sizeof text,
                  "the channel looks %s by %.3g +- %.2g s against channel 1 (its phases against "
                  "it grow with frequency as a delay makes them, across %d modes); check its "
                  "clock or its samples' alignment",
                  delay.seconds > 0.0 ? "late" : "early", std::abs(delay.seconds), delay.seconds_sd,
                  delay.modes);
    return text;
}

std::size_t channel_off_the_clock(std::span<const ChannelPoints> channels) {
    if (channels.empty() || channels[0].times.size() < 2) return 0;
    const std::span<const double> ref = channels[0].times;
    const double span_ref = ref.back() - ref.front();
    const double step_ref = span_ref / static_cast<double>(ref.size() - 1);
    for (std::size_t c = 1; c < channels.size(); ++c) {
        const std::span<const double> t = channels[c].times;
        if (t.size() < 2) continue;  // the fit itself refuses it, saying why
        const double span = t.back() - t.front();
        const double step = span / static_cast<double>(t.size() - 1);
        const double overlap = std::min(ref.back(), t.back()) - std::max(ref.front(), t.front());
        const bool overlapping = overlap >= 0.5 * std::min(span, span_ref);
        const bool like_spans = std::max(span, span_ref) < 20.0 * std::min(span, span_ref);
        const bool like_rates = std::max(step, step_ref) < 20.0 * std::min(step, step_ref);
        if (!overlapping || !(like_spans || like_rates)) return c + 1;
    }
    return 0;
}

}  // namespace wavetrak
