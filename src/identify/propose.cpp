#include "identify/propose.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>

#include "formats/record.h"
#include "refine/channel_lines.h"
#include "refine/refine.h"
#include "spectrum/sampling.h"

namespace wavetrak {
namespace {

// Orders tried with `automatic`: up to 40 modes. With a count, room for that many and as many
// again of noise and offset poles beside them.
constexpr int automatic_order = 80;
// Iterations of the screening fit.
constexpr int screening_iterations = 5;

// A candidate as the joint fit left it.
struct Rated {
    bool in_fit = false;
    double hz = 0.0, amp = 0.0, decay = 0.0, snr = 0.0, fap = 1.0;
    bool significant = false;
};

std::string format(const char* pattern, double x) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, x);
    return text;
}

// A candidate past hope: a false-alarm probability this high is noise however the others move.
constexpr double hopeless_fap = 0.5;

// The candidates to leave out next, each with its reason; none where every one stays. First
// those the fit could not use or the record cannot hold (or that walked onto another); then,
// with `automatic`, the least significant where any is not (with every one past hope), or,
// with a count, the least significant beyond it.
std::vector<DroppedPole> next_to_drop(std::span<const Rated> rated, const ExtractOptions& options,
                                      double resolution, double excursion,
                                      std::vector<std::size_t>& which) {
    std::vector<DroppedPole> out;
    which.clear();
    const auto drop = [&](std::size_t k, std::string reason) {
        which.push_back(k);
        out.push_back({{rated[k].hz, rated[k].decay}, std::move(reason)});
    };
    for (std::size_t k = 0; k < rated.size(); ++k) {
        const Rated& r = rated[k];
        std::string reason;
        if (!r.in_fit || !std::isfinite(r.amp) || !std::isfinite(r.hz))
            reason = "the joint fit could not use it";
        else if (r.decay > 2.0 * std::numbers::pi * r.hz)
            reason = "decays faster than it turns in the joint fit (Q below 1/2)";
        else if (excursion > 0.0 && r.amp > 2.0 * excursion)
            reason = "larger in the joint fit than the record can hold";
        for (std::size_t j = 0; j < rated.size() && reason.empty(); ++j) {
            const bool stronger = rated[j].amp > r.amp || (rated[j].amp == r.amp && j < k);
            if (j != k && stronger && std::abs(rated[j].hz - r.hz) < 0.05 * resolution)
                reason = "went onto a stronger mode in the joint fit";
        }
        if (!reason.empty()) drop(k, reason);
    }
    if (!out.empty()) return out;
    std::size_t worst = rated.size();
    for (std::size_t k = 0; k < rated.size(); ++k) {
        const bool failing = options.automatic ? !rated[k].significant
                                               : static_cast<int>(rated.size()) > options.count;
        if (!failing) continue;
        if (worst == rated.size() || rated[k].fap > rated[worst].fap ||
            (rated[k].fap == rated[worst].fap && rated[k].snr < rated[worst].snr))
            worst = k;
    }
    if (worst == rated.size()) return out;
    if (!options.automatic) {
        drop(worst, "the least significant beyond the count asked for");
        return out;
    }
    for (std::size_t k = 0; k < rated.size(); ++k) {
        if (k == worst || (!rated[k].significant && rated[k].fap >= hopeless_fap)) {
            drop(k, format("not significant in the joint fit (false-alarm probability %.2g)",
                           rated[k].fap));
        }
    }
    return out;
}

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
    settings.f_min = options.f_min;
    settings.f_max = options.f_max;
    return settings;
}

std::string method_text(const PencilResult& pencil, int repeats) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "damped modes by a matrix pencil (orders 2 to %d over %d samples, poles held "
                  "over %d orders), fitted jointly",
                  pencil.max_order, pencil.width, repeats);
    return text;
}

RefineOptions refine_options(const ExtractOptions& options) {
    RefineOptions refine;
    refine.decay = true;
    refine.trend = std::clamp(options.trend, 0, 5);
    refine.fap_level = options.fap_level;
    refine.max_peak_rounds = 0;
    return refine;
}

// The joint fit's starts: each pole a component at its frequency, its band 0.1/T either side.
void starts_of(std::span<const Pole> poles, double resolution, std::vector<Component>& start,
               std::vector<Band>& bands, std::vector<double>& decays) {
    start.clear(), bands.clear(), decays.clear();
    for (const Pole& p : poles) {
        start.push_back({1.0, 2.0 * std::numbers::pi * p.hz, 0.0});
        bands.push_back({p.hz, 0.1 * resolution});
        decays.push_back(p.decay);
    }
}

// Fits and prunes the pencil's poles with `fit` (candidates and iterations -> rated, false with a
// message where the fit cannot be made), then gives the lines left, strongest first.
template <class Fit>
Proposal prune(const PencilResult& pencil, const ExtractOptions& options, double span,
               double excursion, Fit fit) {
    Proposal out;
    out.method = method_text(pencil, PencilSettings{}.repeats);
    out.pencil = true;
    out.dropped = pencil.dropped;
    std::vector<Pole> poles;
    for (const StablePole& p : pencil.poles) poles.push_back(p.pole);
    const double resolution = 1.0 / span;
    std::vector<Rated> rated;
    std::vector<std::size_t> which;
    // A first fit of a few iterations screens out the candidates past hope (most of a noisy
    // record's), so that the full fits are of few.
    bool screening = options.automatic;
    while (!poles.empty()) {
        std::string reason;
        if (!fit(std::span<const Pole>(poles), screening ? screening_iterations : 200, rated,
                 reason)) {
            for (const Pole& p : poles) out.dropped.push_back({p, reason});
            return out;
        }
        std::vector<DroppedPole> dropped =
            next_to_drop(rated, options, resolution, excursion, which);
        if (screening) {
            // Only the hopeless go on a fit that has not converged.
            std::vector<std::size_t> hopeless;
            std::vector<DroppedPole> past_hope;
            for (std::size_t j = 0; j < which.size(); ++j) {
                if (rated[which[j]].fap < hopeless_fap) continue;
                hopeless.push_back(which[j]);
                past_hope.push_back(dropped[j]);
            }
            which.swap(hopeless);
            dropped.swap(past_hope);
            screening = false;
            if (dropped.empty()) continue;
        }
        if (dropped.empty()) break;
        out.dropped.insert(out.dropped.end(), dropped.begin(), dropped.end());
        std::vector<Pole> kept;
        for (std::size_t k = 0; k < poles.size(); ++k) {
            if (std::find(which.begin(), which.end(), k) == which.end()) kept.push_back(poles[k]);
        }
        poles.swap(kept);
    }
    for (std::size_t k = 0; k < poles.size(); ++k) {
        const Rated& r = rated[k];
        out.lines.push_back({{r.hz, 0.0}, r.amp, r.decay, r.snr, r.fap});
    }
    std::stable_sort(out.lines.begin(), out.lines.end(),
                     [span](const ExtractedLine& a, const ExtractedLine& b) {
                         return strength(a, span) > strength(b, span);
                     });
    narrow_bands(out.lines, resolution);
    return out;
}

}  // namespace

Proposal propose_lines(std::span<const double> times, std::span<const double> values,
                       const ExtractOptions& options, WorkerPool& pool) {
    const Sampling sampling = describe_sampling(times);
    if (!options.decay || !sampling.even || times.size() < 8 || options.count < 1) {
        return {extract_lines(times, values, options, pool),
                "lines by extraction, one peak at a time",
                false,
                {}};
    }
    const std::span<const double> channel[] = {values};
    const PencilResult pencil = pencil_poles(channel, sampling.mean_step, pencil_settings(options));
    const double resolution = 1.0 / sampling.span;
    RefineOptions refine_with = refine_options(options);
    std::vector<Component> start;
    std::vector<Band> bands;
    auto fit = [&](std::span<const Pole> poles, int iterations, std::vector<Rated>& rated,
                   std::string& error) {
        starts_of(poles, resolution, start, bands, refine_with.start_decays);
        refine_with.max_iterations = iterations;
        RefineResult result;
        if (!refine(times, values, start, bands, refine_with, pool, result, error)) return false;
        rated.assign(poles.size(), {});
        for (std::size_t k = 0; k < poles.size(); ++k) {
            const RefinedComponent& c = result.components[k];
            // As the refinement rates it, save that a line whose noise is unknown (no
            // frequency near it free of other lines) is rated by its false-alarm probability.
            const double fap = std::isnan(c.fap) ? 1.0 : c.fap;
            rated[k] = {
                c.in_fit,
                c.freq_hz,
                c.amp,
                c.decay,
                c.snr,
                fap,
                fap <= options.fap_level && !(c.snr < options.min_snr) && c.amp >= 4.0 * c.amp_sd};
        }
        return true;
    };
    return prune(pencil, options, sampling.span, excursion_of(values), fit);
}

Proposal propose_channel_lines(std::span<const ChannelPoints> channels,
                               const ExtractOptions& options, WorkerPool& pool) {
    // The channels' pencils stack (pencil_poles takes them together), but the joint fit of many
    // candidates in all channels does not yet rate noise modes as it should: extraction it is.
    return {extract_channel_lines(channels, options, pool),
            "lines by extraction in all channels together, one peak at a time",
            false,
            {}};
}

std::string proposal_summary(const Proposal& proposal) {
    if (!proposal.pencil) return {};
    const std::string dropped = dropped_summary(proposal.dropped);
    return proposal.method + (dropped.empty() ? "" : "; left out: " + dropped);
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
