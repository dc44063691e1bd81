#pragma once

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "formats/result.h"
#include "pool/worker_pool.h"
#include "refine/channels_system.h"
#include "refine/model.h"
#include "refine/refine_types.h"
#include "refine/remedies.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// How a model of steady lines (or damped ones) fails to hold near a group of its components.
enum class MisfitKind {
    drift,       // the frequency moves over the record
    decay,       // the amplitude falls over the record, as a ring-down's does
    amplitude,   // the amplitude varies otherwise
    unresolved,  // one more line near them leaves no misfit: lines the record barely resolves
    unknown,     // more is left near them than noise, but no one of those explains it
};

// A group of components within 3/T of one another (T the span) near which the residual holds
// more than its noise: its spectrum within 2/T of them against the noise from 10/T to 30/T beyond
// the group's ends (clear of what a drift or a skirt spreads near it; 2/T about the model's other
// lines left out), an F test with half as many degrees of freedom as frequencies of the
// quarter-1/T grid on either side, at a false-alarm probability of 1e-4 a group. Unresolved
// lines where one more steady line (at the best peak of what the model leaves within 1/T of the
// group's ends, fitted with the group, the offset and the trend) leaves no such misfit, stays a
// line of its own (from 1/T on, 0.2/T or more from the others) and is significant against the
// noise beside the group (line_false_alarm at 0.01). Otherwise what it is, is told from the group's
// signal (the residual with the group put back) in the record's four quarters: in each, the best
// peak within the group's range (widened by 4/T) and its amplitude. A drift where the frequencies'
// slope over the quarters is 5 of its deviations from 0 or more; otherwise a changing amplitude
// where the quarters' amplitudes differ by chi^2 25 or more (3 degrees of freedom): a decay where
// they fall quarter by quarter in a model without decays. Deviations from the Cramer-Rao bounds of
// a quarter with the noise near the group.
struct Misfit {
    std::vector<std::size_t> components;
    double hz_low = 0.0, hz_high = 0.0;  // the group's lowest and highest frequency
    MisfitKind kind = MisfitKind::unknown;
    double excess = 0.0;                     // the residual's power near the group over its noise
    double probability = 1.0;                // of that much in noise alone
    double hz_first = 0.0, hz_last = 0.0;    // in the first and the last quarter
    double amp_first = 0.0, amp_last = 0.0;  // the same
    double hz_other = 0.0;                   // unresolved: where the line the model lacks fits
    double span = 0.0;                       // the record's
    // What the residual holds near the group beyond its noise, as one sine's amplitude.
    double amp = 0.0;
    // Where the group's lines stand despite it: `amp` over the strongest line's amplitude (how
    // well the model holds); not-a-number where they do not.
    double adequacy = std::numeric_limits<double>::quiet_NaN();
};

// A misfit of at least this share of a line's amplitude is comparable to the line: the line is
// then not significant, whatever its false-alarm probability.
inline constexpr double comparable_misfit = 0.5;

// The misfits of `model` to the points; only the group of component `only` where one is named;
// without `try_split`, never unresolved; with `drift_first`, unresolved only where the
// quarters tell neither a drift nor a changing amplitude. With `misfit_amps`, each component's
// group's residual beyond the noise as one sine's amplitude (Misfit::amp, found or not;
// not-a-number where the noise cannot be told).
std::vector<Misfit> find_misfits(const Model& model, std::span<const double> times,
                                 std::span<const double> values, const Sampling& sampling,
                                 WorkerPool& pool, std::size_t only = static_cast<std::size_t>(-1),
                                 bool try_split = true, std::vector<double>* misfit_amps = nullptr,
                                 bool drift_first = false);

// What was found, and the remedy where there is one, in the caller's words (`remedies`): "its
// frequency drifts (...); follow it over time with b_wavetrak-track", "its amplitude falls (...)
// as a decay's does; fit damped modes with --decay", ...
std::string misfit_finding(const Misfit& misfit, const std::string& unit,
                           const Remedies& remedies = {});

// The note each component of a misfit gets: "not significant: the model does not hold near
// it: " and the finding (misfit_finding).
std::string misfit_note(const std::string& finding);

// The same for a word to the user: "near F unit the model does not hold: " and the finding, or,
// where the lines stand despite it, "near F unit the model holds to X % of the line's
// amplitude: " and the finding.
std::string misfit_hint(const Misfit& misfit, const std::string& unit,
                        const Remedies& remedies = {});

// "the model holds to X % of its amplitude near it: " and the finding.
std::string holds_note(double adequacy, const std::string& finding);

// Whether the refinement's model holds: each component of a misfit (find_misfits) of its model
// to the points it was fitted to gets what was found (misfit_finding, in the options' unit and
// remedies) as its misfit, and is not significant, the model failing there (misfit_note). With
// options.significance_apart each component's adequacy is set (its group's misfit over its
// amplitude), and a line whose misfit is below comparable_misfit stays as significant as its
// false-alarm probability makes it, noted how well the model holds (holds_note). Only a
// converged fit is judged: only at a minimum does what the model leaves tell.
void judge_adequacy(RefineResult& result, std::span<const double> times,
                    std::span<const double> values, const RefineOptions& options, WorkerPool& pool);

// The same for channels fitted together: each channel's part judged against its own points
// (judge_adequacy), and each mode's shape entry given the channel's adequacy. A mode whose model
// fails in a channel where it is significant is noted with the channel where it holds worst
// ("in channel C the model holds to X % ..." or "in channel C the model does not hold near it:
// ..."); its significance stays what all channels together give it.
void judge_channels(ChannelsResult& result, std::span<const ChannelPoints> channels,
                    const RefineOptions& options, WorkerPool& pool);

// One record's refinement as a user is given it: refine_record, then judge_adequacy.
Result<RefineResult> refine_and_judge(std::span<const double> times, std::span<const double> values,
                                      std::span<const StartComponent> start,
                                      std::span<const Band> bands, const RefineOptions& options,
                                      WorkerPool& pool);

}  // namespace wavetrak
