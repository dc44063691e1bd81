#include "identify/pruning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "refine/notes.h"

namespace wavetrak {
namespace {

std::string format(const char* pattern, double x) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, x);
    return text;
}

// A candidate past hope: a false-alarm probability this high is noise however the others move.
constexpr double hopeless_fap = 0.5;

// A candidate larger than the record can hold.
bool too_large(const RatedCandidate& r, double excursion) {
    return r.in_fit && std::isfinite(r.amp) && std::isfinite(r.hz) &&
           !(r.decay > std::numbers::pi * r.hz) && excursion > 0.0 &&
           r.amp > max_excursions * excursion;
}

// Of candidates that cancel one another on one line (too large, within 2/T of each other, no
// sound candidate beside them), the smallest stays for the next fit to judge alone: the line may
// be the record's.
bool holds_its_line(std::span<const RatedCandidate> rated, std::size_t k, double resolution,
                    double excursion) {
    bool partner = false;
    for (std::size_t j = 0; j < rated.size(); ++j) {
        if (j == k || !(std::abs(rated[j].hz - rated[k].hz) <= 2.0 * resolution)) continue;
        if (!too_large(rated[j], excursion)) return false;
        partner = true;
        if (rated[j].amp < rated[k].amp || (rated[j].amp == rated[k].amp && j < k)) return false;
    }
    return partner;
}

// Why candidate k cannot stay whatever its significance (the fit could not use it, the record
// cannot hold it, it walked onto another); empty where it may.
std::string cannot_stay(std::span<const RatedCandidate> rated, std::size_t k, double resolution,
                        double excursion) {
    const RatedCandidate& r = rated[k];
    if (!r.in_fit || !std::isfinite(r.amp) || !std::isfinite(r.hz))
        return "the joint fit could not use it";
    if (r.decay > std::numbers::pi * r.hz)
        return "a transient: dies within a cycle in the joint fit";
    if (too_large(r, excursion)) {
        return holds_its_line(rated, k, resolution, excursion)
                   ? std::string()
                   : "an artefact: larger in the joint fit than the record can hold";
    }
    for (std::size_t j = 0; j < rated.size(); ++j) {
        const bool stronger = rated[j].amp > r.amp || (rated[j].amp == r.amp && j < k);
        if (j != k && stronger && std::abs(rated[j].hz - r.hz) < 0.05 * resolution)
            return "went onto a stronger mode in the joint fit";
    }
    return {};
}

}  // namespace

std::vector<DroppedPole> next_to_drop(std::span<const RatedCandidate> rated,
                                      const ExtractOptions& options, double resolution,
                                      double excursion, std::vector<std::size_t>& which) {
    std::vector<DroppedPole> out;
    which.clear();
    const auto drop = [&](std::size_t k, std::string reason) {
        which.push_back(k);
        out.push_back({{rated[k].hz, rated[k].decay}, std::move(reason)});
    };
    for (std::size_t k = 0; k < rated.size(); ++k) {
        if (std::string reason = cannot_stay(rated, k, resolution, excursion); !reason.empty())
            drop(k, std::move(reason));
    }
    if (!out.empty() && !options.automatic) return out;
    // The failing candidates, least significant first.
    std::vector<std::size_t> failing;
    for (std::size_t k = 0; k < rated.size(); ++k) {
        if (std::find(which.begin(), which.end(), k) != which.end()) continue;
        if (options.automatic ? !rated[k].significant
                              : static_cast<int>(rated.size()) > options.count)
            failing.push_back(k);
    }
    if (failing.empty()) return out;
    std::stable_sort(failing.begin(), failing.end(), [&](std::size_t a, std::size_t b) {
        return rated[a].fap > rated[b].fap ||
               (rated[a].fap == rated[b].fap && rated[a].snr < rated[b].snr);
    });
    if (!options.automatic) {
        drop(failing[0], "the least significant beyond the count asked for");
        return out;
    }
    // A quarter of those failing (one at least) go at once, the least significant first, and
    // every one past hope or where the model does not hold: the next fit, without them, judges
    // the rest again.
    const std::size_t at_once = std::max<std::size_t>(1, failing.size() / 4);
    std::size_t taken = 0;
    for (const std::size_t k : failing) {
        const bool near = std::any_of(which.begin(), which.end(), [&](std::size_t j) {
            return std::abs(rated[j].hz - rated[k].hz) <= 2.0 * resolution;
        });
        if (near) continue;
        if (!rated[k].misfit.empty()) {
            drop(k, "the model does not hold near it: " + rated[k].misfit);
        } else if (taken < at_once || rated[k].fap >= hopeless_fap) {
            drop(k, format("not significant in the joint fit (false-alarm probability %.2g)",
                           rated[k].fap));
            ++taken;
        }
    }
    return out;
}

}  // namespace wavetrak
