#pragma once

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "formats/modes_csv.h"
#include "formats/record.h"
#include "formats/refined_csv.h"
#include "refine/levenberg_marquardt.h"
#include "refine/model.h"
#include "refine/remedies.h"

namespace wavetrak {

// A component where a fit starts: its amplitude, angular frequency and phase at t = 0 as the
// search gives them (with decays, the amplitude at the fit's epoch) and, with decays, the decay
// to start from (1/time unit) where the caller knows it; not-a-number where the fit is to start
// it from the record's halves.
struct StartComponent : Component {
    double decay = std::numeric_limits<double>::quiet_NaN();
};

// The search's components as a fit's start, no decay known.
inline std::vector<StartComponent> search_start(std::span<const Component> search) {
    std::vector<StartComponent> start;
    start.reserve(search.size());
    for (const Component& c : search) start.push_back({c});
    return start;
}

// What the refinement is asked to fit and what it returns, for one record (refine_record) and for
// channels fitted together (refine_channels): the types alone, for the parts that fill or read
// them.

struct RefineOptions {
    bool hold_frequencies = false;  // fit amplitudes, phases and the offset only
    bool offset = true;             // fit a constant offset
    int max_iterations = 200;
    // Step the frequencies and decays alone, the amplitudes, offset and trend solved for exactly
    // after each step (variable projection): fewer iterations from rough starts.
    bool project = true;
    // Phases at t - epoch; without one, at t = 0 as the program gives them.
    bool has_epoch = false;
    double epoch = 0.0;
    // Rounds of moving components to their band's best peak and fitting again; with 0 no
    // component is moved (channels' starts are not scanned in all channels either).
    int max_peak_rounds = 3;
    // Each component decays as exp(-lambda (t - epoch)), lambda >= 0 fitted with the rest; the
    // epoch is then the record's start where none is given.
    bool decay = false;
    // A polynomial trend of this degree (0 to 5) besides the offset, in x = (t - t_mid) / (T / 2).
    int trend = 0;
    // A component is significant when its false-alarm probability is at most this (and its S/N
    // at least 4).
    double fap_level = 0.01;
    // Rate a fit that its iteration limit cut short as one at its minimum (a false-alarm
    // probability, significant or not): for fits that only compare candidates. Otherwise such
    // a fit's components are not rated.
    bool rate_unconverged = false;
    // How the notes name the frequency unit (cycles per unit of the times), and the remedies
    // they point to.
    std::string frequency_unit = "Hz";
    Remedies remedies = {};
    // A standard deviation for each point (all positive and finite), or none: with them the fit
    // is weighted least squares (weights 1 / sigma^2) and the deviations are those the sigmas
    // give, as they stand (absolute); each noise factor is then sqrt(chi^2 / (N - P)), how far
    // the scatter departs from the sigmas.
    std::span<const double> sigmas;
    // With N of 2 or more, the first component is a fundamental f0 with harmonics at 2 f0 .. N f0
    // (harmonic_series), their frequencies one parameter, fitted jointly with the rest; the
    // result's components are the series' N terms, then the others; with decays, each term
    // with its own decay (a damped series). The band scans move no component then.
    int harmonics = 0;
    // With a harmonic series: a stiff string's, partial n at n f0 sqrt(1 + B n^2), its
    // stiffness B fitted with the rest (started from the search's components).
    bool stiff = false;
    // Significance apart from adequacy: a line is significant by its false-alarm probability
    // against the noise, unless what the model leaves near it is comparable to it; how well
    // the model holds near it is its adequacy and a note. Without it, any misfit near a line
    // takes its significance.
    bool significance_apart = true;
    // Whether a misfit is asked first whether the line drifts or its amplitude changes, and only
    // then whether a second line fits it (a short window's), or a second line first.
    bool drift_first = false;
};

// The most terms a harmonic series may have.
inline constexpr int max_harmonics = 50;

// The refined model (components, offset) and how the fit went.
struct RefineResult : RefinedModel {
    double rms_before = 0.0;  // of the signal less the search's components
    double rms_after = 0.0;   // of the signal less the refined model
    int n_points = 0;
    int n_parameters = 0;
    int iterations = 0;
    FitStop stop = FitStop::iteration_limit;  // why the fit stopped
    bool converged() const { return wavetrak::converged(stop); }
    // Where the time went: passes over the points that build the normal equations.
    int normal_passes = 0;
    double normal_seconds = 0.0;
    // The record's span (its middle and half span are the model's t_mid and half_span): phases
    // given far from the record are extrapolations.
    double span = 0.0;
    int peak_rounds = 0;           // rounds that moved a component to its band's best peak
    bool peak_rounds_out = false;  // the last allowed round still moved one
    // With sigmas: chi^2 at the solution (otherwise 0).
    double chi2 = 0.0;
    // A stiff string's series: its stiffness B and f0 (partial n at n f0 sqrt(1 + B n^2)), with
    // their deviations; not-a-number otherwise.
    double stiffness = std::numeric_limits<double>::quiet_NaN();
    double stiffness_sd = std::numeric_limits<double>::quiet_NaN();
    double stiff_f0_hz = std::numeric_limits<double>::quiet_NaN();
    double stiff_f0_hz_sd = std::numeric_limits<double>::quiet_NaN();
    // The fitted model in the fit's own form (in a channel's part of a joint fit, the channel's
    // model, its frequencies and decays the shared ones): what is tested further, where the
    // model holds and where it does not.
    Model model;
};

// A channel that looks late (seconds > 0) or early against the reference: its shape phases
// against the reference's, less the nearest multiple of pi, grow in proportion to frequency
// across the modes, 2 pi f seconds, as a delay of its clock or its samples makes them grow.
struct ChannelDelay {
    double seconds = 0.0;  // the delay fitted to the phases (least squares, weighted by them)
    double seconds_sd = std::numeric_limits<double>::quiet_NaN();
    int modes = 0;          // the significant modes whose phases it was fitted to
    bool apparent = false;  // at least two modes, at least 5 deviations from 0, and the phases
                            // as a delay makes them (their misfit within their deviations)
};

// Channels fitted together, and how the fit went.
struct ChannelsResult {
    // Each channel as a refinement of it alone reports it: its own amplitudes, phases, offset
    // and trend with their deviations; frequencies and decays the shared ones, alike in every
    // channel.
    std::vector<RefineResult> channels;
    SharedModes modes;  // the channels' names are the caller's to set
    // Each channel's apparent delay against the reference (the reference's own: none).
    std::vector<ChannelDelay> delays;
    int n_points = 0;  // over all channels
    int n_parameters = 0;
    int iterations = 0;
    FitStop stop = FitStop::iteration_limit;  // why the fit stopped
    bool converged() const { return wavetrak::converged(stop); }
};

}  // namespace wavetrak
