#include "identify/propose.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <string_view>

#include "formats/record.h"
#include "identify/adequacy.h"
#include "identify/channel_lines.h"
#include "identify/leftover.h"
#include "identify/pruning.h"
#include "refine/channels_refine.h"
#include "refine/notes.h"
#include "spectrum/sampling.h"

namespace wavetrak {
namespace {

// Orders tried with `automatic`: up to 40 modes. With a count, room for that many and as many
// again of noise and offset poles beside them.
constexpr int automatic_order = 80;
// A pole whose Wald statistic in a linear fit of every pole is below the level noise exceeds with
// probability 0.011 (chi^2 with 2 degrees of freedom a channel: 9.0 in one) cannot be
// significant: significance over a spectrum's frequencies asks for twice as much or more. The
// level by Wilson and Hilferty's cube-root normal approximation, 2.29 the normal quantile of
// 0.011 (within 0.3 % of the exact quantile for 2 to 32 degrees of freedom).
double screen_level(double dof) {
    constexpr double z = 2.29;
    const double c = 2.0 / (9.0 * dof);
    return dof * std::pow(1.0 - c + z * std::sqrt(c), 3.0);
}

// Iterations of a fit that judges which candidate goes next (one that keeps every one is made
// to its end: ExtractOptions::max_iterations).
constexpr int pruning_iterations = 30;

// A line's strength: its energy over the record, amp^2 times the time it lasts (the span T,
// or 1/(2 decay) where it dies sooner).
double strength(const ExtractedLine& line, double span) {
    const double lasts =
        line.decay > 0.0 ? -std::expm1(-2.0 * line.decay * span) / (2.0 * line.decay) : span;
    return line.amplitude * line.amplitude * lasts;
}

// The largest excursion from the mean.
double excursion_of(std::span<const double> values) {
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    double largest = 0.0;
    for (double v : values) largest = std::max(largest, std::abs(v - mean));
    return largest;
}

PencilSettings pencil_settings(const ExtractOptions& options) {
    PencilSettings settings;
    settings.max_order = options.automatic ? automatic_order : 4 * options.count + 8;
    settings.range = options.range;
    return settings;
}

std::string method_text(const PencilResult& pencil, int repeats) {
    char text[200];
    std::string factors;
    for (std::size_t k = 0; k < pencil.factors.size(); ++k) {
        factors += k == 0                           ? ", the record also decimated by "
                   : k + 1 == pencil.factors.size() ? " and "
                                                    : ", ";
        factors += std::to_string(pencil.factors[k]);
    }
    std::snprintf(text, sizeof text,
                  "damped modes by a matrix pencil (orders 2 to %d over %d samples%s, poles held "
                  "over %d orders), fitted jointly",
                  pencil.max_order, pencil.width, factors.c_str(), repeats);
    return text;
}

// What each joint fit of the candidates starts from: each pole a component at its frequency,
// its band 0.1/T either side, its decay the pole's; and the refinement's settings, with the
// iterations that fit may take.
struct CandidateStart {
    RefineOptions refine;
    double resolution = 0.0;
    std::vector<StartComponent> components;
    std::vector<Band> bands;

    CandidateStart(const ExtractOptions& options, double span) : resolution(1.0 / span) {
        refine.decay = true;
        refine.trend = std::clamp(options.trend, 0, 5);
        refine.fap_level = options.fap_level;
        refine.max_peak_rounds = 0;
        refine.sigmas = options.sigmas;
        // The fits that choose among candidates are cut short on purpose; the proposal says
        // whether its last one converged.
        refine.rate_unconverged = true;
    }

    void set(std::span<const Pole> poles, int iterations) {
        components.clear(), bands.clear();
        for (const Pole& p : poles) {
            components.push_back({{1.0, 2.0 * std::numbers::pi * p.hz, 0.0}, p.decay});
            bands.push_back({p.hz, 0.1 * resolution});
        }
        refine.max_iterations = iterations;
    }

    // The poles fitted together (`fit`: the start to the fit's result), whether that
    // converged, and each pole rated (`rate`: the result and the pole's index to its rating).
    template <class Fit, class Rate>
    Status fit_and_rate(std::span<const Pole> poles, int iterations, Fit fit, Rate rate,
                        std::vector<RatedCandidate>& rated, bool& converged) {
        set(poles, iterations);
        const auto refined = fit(*this);
        if (!refined) return Failure{refined.error()};
        converged = refined->converged();
        rated.assign(poles.size(), {});
        for (std::size_t k = 0; k < poles.size(); ++k) rated[k] = rate(*refined, k);
        return {};
    }
};

// The strength of each pole in a linear least-squares fit of every pole, held where the pencil
// put it, with each channel's offset: the Wald statistic of its sine and cosine amplitudes
// (a^T C^-1 a, C their covariance from the channel's residual variance), summed over the
// channels. Noise poles, and each of two poles on one line, come out weak. Infinite where a
// channel has no more points than the fit's parameters.
std::vector<double> pole_strengths(std::span<const ChannelPoints> channels,
                                   std::span<const Pole> poles) {
    const Eigen::Index m = 2 * static_cast<Eigen::Index>(poles.size()) + 1;
    std::vector<double> strength(poles.size(), 0.0);
    constexpr Eigen::Index block_rows = 2048;
    Eigen::MatrixXd block(block_rows, m);
    Eigen::VectorXd y_block(block_rows);
    for (const ChannelPoints& channel : channels) {
        const auto n = static_cast<Eigen::Index>(channel.times.size());
        if (n <= m)
            return std::vector<double>(poles.size(), std::numeric_limits<double>::infinity());
        const double t0 = channel.times[0];
        Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(m, m);
        Eigen::VectorXd right = Eigen::VectorXd::Zero(m);
        double yy = 0.0;
        for (Eigen::Index first = 0; first < n; first += block_rows) {
            const Eigen::Index rows = std::min(block_rows, n - first);
            for (Eigen::Index i = 0; i < rows; ++i) {
                const double tau = channel.times[first + i] - t0;
                for (std::size_t k = 0; k < poles.size(); ++k) {
                    const double e = std::exp(-poles[k].decay * tau);
                    const double phase = 2.0 * std::numbers::pi * poles[k].hz * tau;
                    block(i, 2 * static_cast<Eigen::Index>(k)) = e * std::sin(phase);
                    block(i, 2 * static_cast<Eigen::Index>(k) + 1) = e * std::cos(phase);
                }
                block(i, m - 1) = 1.0;
                y_block[i] = channel.values[first + i];
            }
            normal.selfadjointView<Eigen::Lower>().rankUpdate(block.topRows(rows).transpose());
            right.noalias() += block.topRows(rows).transpose() * y_block.head(rows);
            yy += y_block.head(rows).squaredNorm();
        }
        normal = normal.selfadjointView<Eigen::Lower>();
        // The pseudo-inverse of the normal matrix scaled to a unit diagonal: a direction the
        // data cannot tell apart (two poles on one line) is left out.
        Eigen::VectorXd d = normal.diagonal().cwiseSqrt();
        for (Eigen::Index j = 0; j < m; ++j) d[j] = d[j] > 0.0 ? d[j] : 1.0;
        const Eigen::MatrixXd scaled =
            d.cwiseInverse().asDiagonal() * normal * d.cwiseInverse().asDiagonal();
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(scaled);
        const Eigen::VectorXd& values = eigen.eigenvalues();
        Eigen::VectorXd inverse_values = Eigen::VectorXd::Zero(m);
        for (Eigen::Index j = 0; j < m; ++j) {
            if (values[j] > 1e-10 * values[m - 1]) inverse_values[j] = 1.0 / values[j];
        }
        const Eigen::MatrixXd inverse =
            d.cwiseInverse().asDiagonal() * eigen.eigenvectors() * inverse_values.asDiagonal() *
            eigen.eigenvectors().transpose() * d.cwiseInverse().asDiagonal();
        const Eigen::VectorXd theta = inverse * right;
        const double s2 = std::max(yy - theta.dot(right), 0.0) / static_cast<double>(n - m);
        for (std::size_t k = 0; k < poles.size(); ++k) {
            const Eigen::Index q = 2 * static_cast<Eigen::Index>(k);
            const Eigen::Matrix2d c = inverse.block<2, 2>(q, q);
            const Eigen::Vector2d a = theta.segment<2>(q);
            if (!(c.determinant() > 0.0)) continue;  // not told apart from the others
            // A clean record leaves no residual: every pole the fit can tell apart is strong.
            const double w = a.dot(c.inverse() * a);
            strength[k] += s2 > 0.0  ? w / s2
                           : w > 0.0 ? std::numeric_limits<double>::infinity()
                                     : 0.0;
        }
    }
    return strength;
}

// Where the model does not hold near a candidate dropped, the user is told what was found, once
// for each finding: "near F unit the model does not hold: ...".
void say_misfits(std::span<const DroppedPole> dropped, const std::string& unit,
                 std::vector<std::string>& misfits) {
    constexpr std::string_view held = "the model does not hold near it: ";
    for (const DroppedPole& d : dropped) {
        if (d.reason.rfind(held, 0) != 0) continue;
        char near[80];
        std::snprintf(near, sizeof near, "near %.6g %s the model does not hold: ", d.pole.hz,
                      unit.c_str());
        const std::string finding = d.reason.substr(held.size());
        const bool said = std::any_of(misfits.begin(), misfits.end(), [&](const std::string& m) {
            return m.size() >= finding.size() &&
                   m.compare(m.size() - finding.size(), finding.size(), finding) == 0;
        });
        if (!said) misfits.push_back(near + finding);
    }
}

// Screens and then fits and prunes the pencil's poles with `fit` (candidates and iterations ->
// rated and whether the fit converged, or why it cannot be made), then gives
// the lines left, strongest first. The first fit is made to `first_iterations` (a pruning
// round's few by default; all of them where the poles are a fit's result already).
template <class Fit>
Proposal prune(const PencilResult& pencil, std::span<const ChannelPoints> channels,
               const ExtractOptions& options, double span, double excursion,
               const std::string& unit, Fit fit, int first_iterations = pruning_iterations) {
    Proposal out;
    out.method = method_text(pencil, PencilSettings{}.repeats);
    out.pencil = true;
    out.dropped = pencil.dropped;
    std::vector<Pole> poles;
    for (const StablePole& p : pencil.poles) poles.push_back(p.pole);
    const double resolution = 1.0 / span;
    // First the poles too weak to be significant in any fit (most of a noisy record's) go, a
    // linear fit at a time, so that the joint fits are of few.
    const double weak = screen_level(2.0 * static_cast<double>(channels.size()));
    for (bool again = true; again && !poles.empty();) {
        const std::vector<double> strength = pole_strengths(channels, poles);
        std::vector<Pole> kept;
        for (std::size_t k = 0; k < poles.size(); ++k) {
            if (strength[k] >= weak)
                kept.push_back(poles[k]);
            else
                out.dropped.push_back({poles[k], "too weak in a linear fit of every pole held"});
        }
        again = kept.size() < poles.size();
        poles.swap(kept);
    }
    std::vector<RatedCandidate> rated;
    std::vector<std::size_t> which;
    // Fits short of their end judge which candidate goes next; the fit that keeps every one is
    // made to its end, and judged again.
    int iterations = first_iterations;
    bool converged = false;
    while (!poles.empty()) {
        if (const Status fitted = fit(std::span<const Pole>(poles), iterations, rated, converged);
            !fitted) {
            for (const Pole& p : poles) out.dropped.push_back({p, fitted.error()});
            return out;
        }
        // The next fit starts where this one ended.
        for (std::size_t k = 0; k < poles.size(); ++k) {
            if (rated[k].in_fit && std::isfinite(rated[k].hz) && std::isfinite(rated[k].decay))
                poles[k] = {rated[k].hz, rated[k].decay};
        }
        const std::vector<DroppedPole> dropped =
            next_to_drop(rated, options, resolution, excursion, which);
        if (dropped.empty() && (converged || iterations == options.max_iterations)) break;
        if (dropped.empty()) {
            iterations = options.max_iterations;
            continue;
        }
        iterations = pruning_iterations;
        out.dropped.insert(out.dropped.end(), dropped.begin(), dropped.end());
        say_misfits(dropped, unit, out.misfits);
        std::vector<Pole> kept;
        for (std::size_t k = 0; k < poles.size(); ++k) {
            if (std::find(which.begin(), which.end(), k) == which.end()) kept.push_back(poles[k]);
        }
        poles.swap(kept);
    }
    out.converged = poles.empty() || converged;
    out.max_iterations = options.max_iterations;
    for (std::size_t k = 0; k < poles.size(); ++k) {
        const RatedCandidate& r = rated[k];
        out.lines.push_back({{r.hz, 0.0}, r.amp, r.decay, r.snr, r.fap, r.phase});
        if (r.misfit.empty()) continue;
        char near[120];
        std::snprintf(near, sizeof near,
                      "near %.6g %s the model holds to %.2g %% of the line's amplitude: ", r.hz,
                      unit.c_str(), 100.0 * r.adequacy);
        out.misfits.push_back(near + r.misfit);
    }
    std::stable_sort(out.lines.begin(), out.lines.end(),
                     [span](const ExtractedLine& a, const ExtractedLine& b) {
                         return strength(a, span) > strength(b, span);
                     });
    narrow_bands(out.lines, resolution);
    return out;
}

// How many lines the proposal's leftover may add, one joint fit (and pruning) each, and the
// share of the record's variance a leftover line must hold to be tried: a strong line the
// pencil missed is worth a joint fit of every line; a weak one is named.
constexpr int leftover_tries = 4;
constexpr double leftover_share_to_try = 0.01;

// A leftover line is looked for as the proposal's lines were: damped, at the same level.
ExtractOptions leftover_options(const ExtractOptions& options) {
    ExtractOptions out;
    out.decay = true;
    out.fap_level = options.fap_level;
    out.min_snr = options.min_snr;
    out.range = options.range;
    out.sigmas = options.sigmas;
    out.remedies = options.remedies;
    return out;
}

// What the proposal's lines leave (`last`, their joint fit, moves with them): a strong line no
// proposed mode holds is tried as one (a few at most, one at a time): the proposal's lines and
// it, pruned again (`refit`: a pencil's result to its proposal). It stays where the joint fit
// keeps it and the fit converges. Then how much the lines explain and what is left.
template <class Refit>
void take_leftover(std::span<const double> times, std::span<const double> values,
                   const ExtractOptions& options, double span, WorkerPool& pool, Proposal& out,
                   RefineResult& last, Refit refit) {
    Leftover leftover = leftover_of(times, values, last, leftover_options(options), pool);
    int taken = 0;
    for (int tries = 0; tries < leftover_tries && leftover.line && leftover.beside < 0 &&
                        leftover.line_share >= leftover_share_to_try;
         ++tries) {
        const RefineResult before = last;
        const double hz = leftover.line->band.centre;
        PencilResult again;
        for (const ExtractedLine& line : out.lines)
            again.poles.push_back({{line.band.centre, line.decay}, 0});
        again.poles.push_back({{hz, leftover.line->decay}, 0});
        Proposal tried = refit(again);
        const bool kept = std::any_of(tried.lines.begin(), tried.lines.end(), [&](const auto& l) {
            return std::abs(l.band.centre - hz) < 1.0 / span;
        });
        if (!kept || !tried.converged) {
            last = before;
            out.leftover_tried = hz;
            break;
        }
        tried.method = out.method;
        tried.dropped.insert(tried.dropped.begin(), out.dropped.begin(), out.dropped.end());
        out = std::move(tried);
        ++taken;
        leftover = leftover_of(times, values, last, leftover_options(options), pool);
    }
    out.leftover_taken = taken;
    out.explained = leftover.explained;
    out.leftover = leftover.line;
    out.leftover_beside = leftover.beside >= 0;
}

}  // namespace

Result<Proposal> propose_lines(std::span<const double> times, std::span<const double> values,
                               const ExtractOptions& options, WorkerPool& pool,
                               const std::string& unit) {
    const Sampling sampling = describe_sampling(times);
    if (!options.decay || !sampling.even || times.size() < 8 || options.count < 1) {
        ExtractionReport report;
        Result<std::vector<ExtractedLine>> lines =
            extract_lines(times, values, options, pool, &report);
        if (!lines) return Failure{lines.error()};
        Proposal out;
        out.lines = *std::move(lines);
        out.method = "lines by extraction, one peak at a time";
        out.converged = report.converged;
        out.max_iterations = options.max_iterations;
        for (const Misfit& m : report.misfits)
            out.misfits.push_back(misfit_hint(m, unit, options.remedies));
        return out;
    }
    const std::span<const double> channel[] = {values};
    const PencilResult pencil =
        decimated_pencil_poles(channel, sampling.mean_step, pencil_settings(options));
    CandidateStart start(options, sampling.span);
    std::optional<RefineResult> last;  // the latest joint fit: the proposal's, once it ends
    const auto refine = [&](const CandidateStart& s) {
        Result<RefineResult> fitted =
            refine_and_judge(times, values, s.components, s.bands, s.refine, pool);
        if (fitted) last = *fitted;
        return fitted;
    };
    const auto rate = [&](const RefineResult& result, std::size_t k) {
        const RefinedComponent& c = result.components[k];
        // As the refinement rates it (a line it calls not significant, for its false-alarm
        // probability or for what the record can hold, is not), save that a line whose noise is
        // unknown (no frequency near it free of other lines) is rated by its false-alarm
        // probability.
        const double fap = std::isnan(c.fap) ? 1.0 : c.fap;
        RatedCandidate rated{c.in_fit,
                             c.freq_hz,
                             c.amp,
                             c.decay,
                             c.snr,
                             fap,
                             fap <= options.fap_level && !(c.snr < options.min_snr) &&
                                 c.amp >= 4.0 * c.amp_sd &&
                                 c.significance != Significance::not_significant,
                             {},
                             phase_at_zero(c, result.epoch)};
        // A misfit comparable to the line takes its significance; a smaller one is how well
        // the model holds there.
        if (!c.misfit.empty()) {
            rated.misfit = c.misfit;
            rated.adequacy = c.adequacy;
            if (c.significance == Significance::model_fails) rated.significant = false;
        }
        return rated;
    };
    auto fit = [&](std::span<const Pole> poles, int iterations, std::vector<RatedCandidate>& rated,
                   bool& converged) {
        return start.fit_and_rate(poles, iterations, refine, rate, rated, converged);
    };
    const ChannelPoints record[] = {{times, values}};
    const double excursion = excursion_of(values);
    Proposal out = prune(pencil, record, options, sampling.span, excursion, unit, fit);
    if (!last || out.lines.empty()) return out;
    take_leftover(times, values, options, sampling.span, pool, out, *last,
                  [&](const PencilResult& again) {
                      return prune(again, record, options, sampling.span, excursion, unit, fit,
                                   options.max_iterations);
                  });
    return out;
}

Result<Proposal> propose_channel_lines(std::span<const ChannelPoints> channels,
                                       const ExtractOptions& options, WorkerPool& pool,
                                       const std::string& unit) {
    bool even = options.decay && options.count >= 1 && !channels.empty();
    std::vector<std::span<const double>> values;
    Sampling first;
    for (std::size_t c = 0; c < channels.size() && even; ++c) {
        const Sampling s = describe_sampling(channels[c].times);
        if (c == 0) first = s;
        even = s.even && channels[c].times.size() >= 8 &&
               std::abs(s.mean_step - first.mean_step) <= 1e-9 * first.mean_step;
        values.push_back(channels[c].values);
    }
    if (!even) {
        Result<std::vector<ExtractedLine>> lines = extract_channel_lines(channels, options, pool);
        if (!lines) return Failure{lines.error()};
        Proposal out;
        out.lines = *std::move(lines);
        out.method = "lines by extraction in all channels together, one peak at a time";
        return out;
    }
    const PencilResult pencil =
        decimated_pencil_poles(values, first.mean_step, pencil_settings(options));
    CandidateStart start(options, first.span);
    const auto refine = [&](const CandidateStart& s) {
        return refine_channels(channels, s.components, s.bands, s.refine, pool);
    };
    const auto rate = [](const ChannelsResult& result, std::size_t k) {
        const RefinedComponent& c = result.channels[0].components[k];
        const SharedMode& m = result.modes.modes[k];
        // Significant in all channels together, and pinned down (amp/sd 4 or more) in one at
        // least: two modes on one line are neither.
        bool pinned = false;
        for (const RefineResult& r : result.channels)
            pinned = pinned || r.components[k].amp >= 4.0 * r.components[k].amp_sd;
        return RatedCandidate{c.in_fit,
                              m.freq_hz,
                              c.amp,
                              m.decay,
                              c.snr,
                              std::isnan(m.fap) ? 1.0 : m.fap,
                              m.significant && pinned,
                              {},
                              phase_at_zero(c, result.channels[0].epoch)};
    };
    auto fit = [&](std::span<const Pole> poles, int iterations, std::vector<RatedCandidate>& rated,
                   bool& converged) {
        return start.fit_and_rate(poles, iterations, refine, rate, rated, converged);
    };
    return prune(pencil, channels, options, first.span, 0.0, unit, fit);
}

RefinedModel proposal_model(const Proposal& proposal, bool decays, double epoch) {
    RefinedModel model;
    model.epoch = epoch;
    for (const ExtractedLine& line : proposal.lines) {
        RefinedComponent c;
        c.amp = line.amplitude;
        c.freq_hz = line.band.centre;
        // amp sin(2 pi f t - phase) = amp sin(2 pi f (t - epoch) - phase_e).
        c.phase = std::remainder(line.phase - two_pi * line.band.centre * epoch, two_pi);
        if (c.phase < 0.0) c.phase += two_pi;
        if (decays) c.decay = line.decay;
        c.snr = line.snr;
        c.fap = line.fap;
        model.components.push_back(std::move(c));
    }
    return model;
}

namespace {

// How much of the record the proposal's lines explain, and what is left.
std::string leftover_text(const Proposal& proposal, const std::string& unit) {
    char text[400];
    int n = std::snprintf(text, sizeof text,
                          "the proposed lines explain %.6g %% of the record's variance about its "
                          "mean; ",
                          100.0 * proposal.explained);
    const auto size = sizeof text - static_cast<std::size_t>(n);
    if (!proposal.leftover) {
        std::snprintf(text + n, size, "what is left holds no line above the noise");
    } else {
        const ExtractedLine& line = *proposal.leftover;
        n += std::snprintf(text + n, size,
                           "what is left holds a line near %.6g %s (S/N %.1f, false-alarm "
                           "probability %.2g)",
                           line.band.centre, unit.c_str(), line.snr, line.fap);
        const auto rest = sizeof text - static_cast<std::size_t>(n);
        if (line.band.centre == proposal.leftover_tried)
            std::snprintf(text + n, rest, ": tried as a mode, it did not stand in the joint fit");
        else if (proposal.leftover_beside)
            std::snprintf(text + n, rest, ", beside a proposed line: what the model leaves of it");
        else
            std::snprintf(text + n, rest, " that no proposed line holds");
    }
    std::string said = text;
    if (proposal.leftover_taken > 0) {
        said += "; " + std::to_string(proposal.leftover_taken) + " line" +
                (proposal.leftover_taken == 1 ? "" : "s") +
                " that the pencil missed found so and kept";
    }
    return said;
}

}  // namespace

std::string proposal_summary(const Proposal& proposal) {
    if (!proposal.pencil) return {};
    const std::string dropped = dropped_summary(proposal.dropped);
    return proposal.method + (dropped.empty() ? "" : "; left out: " + dropped);
}

std::vector<std::string> proposal_lines_to_say(const Proposal& proposal, const Remedies& remedies,
                                               const std::string& unit) {
    std::vector<std::string> lines;
    if (std::string summary = proposal_summary(proposal); !summary.empty())
        lines.push_back(std::move(summary));
    if (!std::isnan(proposal.explained)) lines.push_back(leftover_text(proposal, unit));
    lines.insert(lines.end(), proposal.misfits.begin(), proposal.misfits.end());
    if (!proposal.converged) {
        lines.push_back("the last joint fit of the lines did not converge in " +
                        std::to_string(proposal.max_iterations) +
                        " iterations: they are where it stopped (" + remedies.max_iterations +
                        " allows more)");
    }
    return lines;
}

std::string dropped_summary(std::span<const DroppedPole> dropped) {
    std::map<std::string, int> counts;
    std::vector<std::string> order;
    for (const DroppedPole& d : dropped) {
        // Reasons that carry a number are counted under their words.
        const std::string key = d.reason.substr(0, d.reason.find(" ("));
        if (counts[key]++ == 0) order.push_back(key);
    }
    std::string text;
    for (const std::string& key : order)
        text += (text.empty() ? "" : ", ") + std::to_string(counts[key]) + " " + key;
    return text;
}

}  // namespace wavetrak
