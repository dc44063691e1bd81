/*
 * Turns finished fits into plain text on a stream the caller has opened, and neither flushes nor
 * closes it. One entry point prints a single record's fit, the other a joint fit of several
 * channels; each writes a summary first and its tables after, leaving sections with their own
 * conditions to the helpers. The numbers come from the result, while the options and flags in the
 * result decide which lines and columns appear, so both must belong to the same fit. Indices count
 * from 0 in the data and from 1 in the text.
 */
#include "programs/refine_report.h"

#include <cmath>
#include <numbers>
#include <string>

#include "formats/refined_csv.h"
#include "refine/channels_refine.h"

namespace wavetrak {
namespace {

// A figure of the table, or "-" where it could not be worked out (a note says why).
std::string shown(double value, const char* format) {
    // Catches NaN and both infinities, so a caller may pass a quotient such as c.amp / c.amp_sd
    // without testing its divisor first.
    if (!std::isfinite(value)) return "-";
    // snprintf cuts a longer text at 31 characters instead of writing past the array. The %g
    // formats used here stay well below that; a fixed-point format grows with the value.
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A channel as the tables name it: its name and its folder, or its folder alone where it has
// no name of its own.
std::string channel_label(const SharedModes& modes, std::size_t c) {
    // `c` must be a valid index into modes.channels, which is not checked. The names may be fewer
    // than the channels: the size test on the next line comes first, so names[c] is never read
    // past its end.
    const std::string& folder = modes.channels[c];
    if (c >= modes.names.size() || modes.names[c].empty() || modes.names[c] == folder)
        return folder;
    // A channel named deck in folder ch2 appears as "deck (ch2)".
    return modes.names[c] + " (" + folder + ")";
}

}  // namespace

namespace {

// With sigmas: chi^2 and how far the scatter departs from them.
void print_weights(std::FILE* out, const RefineResult& result, const RefineOptions& options) {
    if (options.sigmas.empty()) return;
    // Each fitted parameter uses up one point: 1000 points and 13 parameters leave 987 degrees of
    // freedom. A chi2 of 3948 is then 4 per degree, and its square root says the scatter is 2
    // times the sigmas.
    const double dof = result.n_points - result.n_parameters;
    std::fprintf(out,
                 "  weights                    : 1/sigma^2 of sigma.in; chi2 %.6g for %.0f "
                 "degrees of freedom: the scatter is %.3g times the sigmas (the noise factor); "
                 "the deviations are the sigmas' as given\n",
                 result.chi2, dof, std::sqrt(result.chi2 / dof));
}

// With a harmonic series: its fundamental and period.
void print_series(std::FILE* out, const RefineResult& result, const RefineOptions& options,
                  const std::string& frequency_unit, const std::string& time_unit) {
    // The test for an empty list must come before components[0] is taken below. The fundamental is
    // expected there, as the first component.
    if (options.harmonics == 0 || result.components.empty()) return;
    const RefinedComponent& f = result.components[0];
    if (options.stiff) {
        // For a stiff string f0 is not the frequency of component 1, so both are printed: with f0
        // = 100 and B = 0.0004, partial 1 lies at 100 sqrt(1.0004) = 100.02.
        std::fprintf(out,
                     "  stiff string               : components 1 to %d are its partials "
                     "n f0 sqrt(1 + B n^2), f0 = %.10g +- %s %s, B = %.6g +- %s (partial 1 at "
                     "%.10g +- %s %s)\n",
                     options.harmonics, result.stiff_f0_hz,
                     shown(result.stiff_f0_hz_sd, "%.2g").c_str(), frequency_unit.c_str(),
                     result.stiffness, shown(result.stiffness_sd, "%.2g").c_str(), f.freq_hz,
                     shown(f.freq_hz_sd, "%.2g").c_str(), frequency_unit.c_str());
        return;
    }
    // The period's deviation follows from the frequency's to first order, sd / f^2: 50 Hz +- 0.01
    // gives a period of 0.02 s +- 0.000004.
    std::fprintf(out,
                 "  harmonic series            : components 1 to %d are f0 = %.10g +- %s %s and "
                 "its harmonics n f0 (period %.10g +- %s %s)\n",
                 options.harmonics, f.freq_hz, shown(f.freq_hz_sd, "%.2g").c_str(),
                 frequency_unit.c_str(), 1.0 / f.freq_hz,
                 shown(f.freq_hz_sd / (f.freq_hz * f.freq_hz), "%.2g").c_str(), time_unit.c_str());
}

// How much of the record the model explains, and the line what it leaves holds.
void print_leftover(std::FILE* out, const Leftover& leftover, const std::string& frequency_unit) {
    // `explained` is a fraction, so 0.9987 is printed as 99.87 %. The text has no line end yet:
    // each path below must finish the line.
    std::fprintf(out,
                 "  energy explained           : %s %% of the record's variance about its mean",
                 shown(100.0 * leftover.explained, "%.6g").c_str());
    if (!leftover.line) {
        std::fprintf(out, "; what is left holds no line above the noise\n");
        return;
    }
    const ExtractedLine& line = *leftover.line;
    std::fprintf(out,
                 "; what is left holds a line near %.6g %s (amplitude %.3g, S/N %.1f, "
                 "false-alarm probability %.2g)",
                 line.band.centre, frequency_unit.c_str(), line.amplitude, line.snr, line.fap);
    // `beside` is the index of a component, or negative when none is that near. Adding 1 gives the
    // number in the table's first column, so index 2 is named component 3.
    if (leftover.beside >= 0) {
        std::fprintf(out, ", within 1/T of component %d: what the model leaves of it\n",
                     leftover.beside + 1);
    } else {
        std::fprintf(out, ": no component holds it; give it a band\n");
    }
}

}  // namespace

// Prints the summary, the component table and, for a fit with decays, a second table whose rows
// carry the same numbers. `leftover` may be null; its line is then omitted.
void print_refinement(std::FILE* out, const RefineResult& result, const RefineOptions& options,
                      const std::string& time_unit, const Leftover* leftover) {
    // The same rule as frequency_unit() in command_line.h: "s" gives Hz, "d" gives cycles/d. A
    // change to one needs the other, or messages and tables will name units differently.
    const std::string frequency_unit = time_unit == "s" ? "Hz" : "cycles/" + time_unit;
    std::fprintf(out, "Refined fit of %zu components to %d points (%d parameters%s%s)\n",
                 result.components.size(), result.n_points, result.n_parameters,
                 options.hold_frequencies ? ", frequencies held" : "",
                 options.offset ? "" : ", no offset");
    std::fprintf(out, "  RMS of the search's misfit : %.6g\n", result.rms_before);
    std::fprintf(out, "  RMS after refinement       : %.6g\n", result.rms_after);
    if (leftover != nullptr) print_leftover(out, *leftover, frequency_unit);
    // The reason is copied into a std::string to give %s a terminated text. That temporary, like
    // those from shown(), lives until the fprintf call has returned, so its c_str() is valid here
    // but must not be kept.
    std::fprintf(out, "  iterations                 : %d, %s (%s)\n", result.iterations,
                 result.converged() ? "converged" : "NOT CONVERGED",
                 std::string(stop_reason(result.stop)).c_str());
    print_weights(out, result, options);
    if (result.peak_rounds > 0) {
        std::fprintf(out,
                     "  band scans                 : %d round%s moved components to their "
                     "band's best peak%s\n",
                     result.peak_rounds, result.peak_rounds == 1 ? "" : "s",
                     result.peak_rounds_out ? " (the last allowed round still moved one)" : "");
    }
    if (options.offset) {
        std::fprintf(out, "  offset                     : %.8g +- %s (noise factor %.2f)\n",
                     result.offset, shown(result.offset_sd, "%.2g").c_str(),
                     result.offset_noise_factor);
    }
    // Entry d holds the coefficient of x^(d + 1), as the constant term is the offset printed
    // above. trend_sd must be at least as long as trend.
    for (std::size_t d = 0; d < result.trend.size(); ++d) {
        std::fprintf(out, "  trend%zu                     : %.8g +- %s (of x^%zu)\n", d + 1,
                     result.trend[d], shown(result.trend_sd[d], "%.2g").c_str(), d + 1);
    }
    // The order of these cases matters: decays are tested first because their amplitudes depend on
    // the epoch as well, even when has_epoch is not set. The later cases speak of phases alone.
    if (options.decay) {
        std::fprintf(out,
                     "  phases and amplitudes      : at the epoch t = %.10g %s, where the "
                     "decays start\n",
                     result.epoch, time_unit.c_str());
    } else if (options.has_epoch) {
        std::fprintf(out, "  phases                     : at the epoch t = %.10g %s\n",
                     result.epoch, time_unit.c_str());
    } else if (std::abs(result.t_mid) > result.span) {
        // Far outside means that the middle lies more than one record length from zero. A record
        // from 100 to 110 s has its middle at 105, above its span of 10, and gets this warning;
        // one from 0 to 10 s has 5 and does not.
        std::fprintf(out,
                     "  phases                     : at t = 0, far outside the record (its "
                     "middle is at t = %.8g %s): their deviations are those of an extrapolation "
                     "to t = 0; --epoch T0 gives them at T0\n",
                     result.t_mid, time_unit.c_str());
    } else {
        std::fprintf(out, "  phases                     : at t = 0\n");
    }
    print_series(out, result, options, frequency_unit, time_unit);
    // The widths in this heading match those of the row format below, so a column must be changed
    // in both.
    std::fprintf(out,
                 "\n    #           amp        +- %11s          +-      phase        +-"
                 "       S/N   amp/sd  noise      fap  notes\n",
                 ("freq (" + frequency_unit + ")").c_str());
    for (std::size_t k = 0; k < result.components.size(); ++k) {
        const RefinedComponent& c = result.components[k];
        // Deviations and ratios go through shown() and are passed as strings, which keeps a "-"
        // right-aligned in its column. Amplitude, frequency, phase and noise factor are printed as
        // numbers directly.
        std::fprintf(out, "%5zu %13.7g %9s %11.8g %11s %10.6f %9s %9s %8s %6.2f %8s  %s\n", k + 1,
                     c.amp, shown(c.amp_sd, "%.2g").c_str(), c.freq_hz,
                     shown(c.freq_hz_sd, "%.2g").c_str(), c.phase,
                     shown(c.phase_sd, "%.2g").c_str(), shown(c.snr, "%.1f").c_str(),
                     shown(c.amp / c.amp_sd, "%.1f").c_str(), c.noise_factor,
                     shown(c.fap, "%.2g").c_str(), joined_notes(c).c_str());
    }
    if (!options.decay) return;
    std::fprintf(out,
                 "\n  freq above is the damped frequency; natural = sqrt(freq^2 + "
                 "(decay / 2 pi)^2), undamped\n"
                 "    #  decay (1/%s)        +-        zeta        +-           Q        +-"
                 " %13s        +-\n",
                 time_unit.c_str(), ("natural (" + frequency_unit + ")").c_str());
    // The natural frequency is never below the damped one: 10 Hz with a decay of 6.2831853 per
    // second gives sqrt(10^2 + 1^2), about 10.049876 Hz.
    for (std::size_t k = 0; k < result.components.size(); ++k) {
        const RefinedComponent& c = result.components[k];
        std::fprintf(out, "%5zu %13s %9s %11s %9s %11s %9s %13s %9s\n", k + 1,
                     shown(c.decay, "%.7g").c_str(), shown(c.decay_sd, "%.2g").c_str(),
                     shown(c.zeta, "%.5g").c_str(), shown(c.zeta_sd, "%.2g").c_str(),
                     shown(c.q, "%.5g").c_str(), shown(c.q_sd, "%.2g").c_str(),
                     shown(c.freq_natural_hz, "%.8g").c_str(),
                     shown(c.freq_natural_hz_sd, "%.2g").c_str());
    }
}

namespace {

// The shared values of each mode.
void print_modes(std::FILE* out, const ChannelsResult& result, const RefineOptions& options,
                 const std::string& frequency_unit, const std::string& time_unit) {
    if (options.decay) {
        std::fprintf(out,
                     "\n  freq is the damped frequency; natural = sqrt(freq^2 + (decay / 2 "
                     "pi)^2), undamped");
    }
    // The leading line break ends the note on decays when there is one, and otherwise leaves a
    // blank line before the table.
    std::fprintf(out, "\n    #  %11s        +-", ("freq (" + frequency_unit + ")").c_str());
    // The heading is built in pieces, with the decay columns between the frequency and fap. The
    // rows below test the same option in the same place, which keeps values under their headings.
    if (options.decay) {
        std::fprintf(out,
                     "  decay (1/%s)        +-        zeta        +-           Q        +- %13s "
                     "       +-",
                     time_unit.c_str(), ("natural (" + frequency_unit + ")").c_str());
    }
    std::fprintf(out, "       fap  notes\n");
    for (std::size_t k = 0; k < result.modes.modes.size(); ++k) {
        const SharedMode& m = result.modes.modes[k];
        std::fprintf(out, "%5zu %13.8g %9s", k + 1, m.freq_hz, shown(m.freq_hz_sd, "%.2g").c_str());
        if (options.decay) {
            std::fprintf(out, " %13s %9s %11s %9s %11s %9s %13s %9s",
                         shown(m.decay, "%.7g").c_str(), shown(m.decay_sd, "%.2g").c_str(),
                         shown(m.zeta, "%.5g").c_str(), shown(m.zeta_sd, "%.2g").c_str(),
                         shown(m.q, "%.5g").c_str(), shown(m.q_sd, "%.2g").c_str(),
                         shown(m.freq_natural_hz, "%.8g").c_str(),
                         shown(m.freq_natural_hz_sd, "%.2g").c_str());
        }
        std::fprintf(out, " %9s  %s\n", shown(m.fap, "%.2g").c_str(),
                     joined_notes(m.notes).c_str());
    }
}

// Each mode's shape: per channel its amplitude, and its amplitude and phase against the
// reference channel's.
void print_shapes(std::FILE* out, const ChannelsResult& result) {
    std::fprintf(out,
                 "\nMode shapes, against channel 1 (phase in degrees: near 0 with it, near 180 "
                 "against it)\n    #  channel           amp        +-     ratio        +-     "
                 "phase        +-       fap  channel\n");
    const double degrees = 180.0 / std::numbers::pi;
    for (std::size_t k = 0; k < result.modes.modes.size(); ++k) {
        const SharedMode& m = result.modes.modes[k];
        // Entry c of a shape belongs to channel c, so modes.channels must be at least as long as
        // each shape for the label at the end of the row.
        for (std::size_t c = 0; c < m.shape.size(); ++c) {
            const ShapeEntry& e = m.shape[c];
            // The word has 12 letters and just fills the %12s column of the row, so the columns
            // after it stay in line.
            const std::string phase =
                e.phase_determined ? shown(e.phase * degrees, "%.1f") : "undetermined";
            // Left empty instead of "-" beside an undetermined phase; %9s still pads it to the
            // full width.
            const std::string phase_sd =
                e.phase_determined ? shown(e.phase_sd * degrees, "%.2g") : "";
            std::fprintf(out, "%5zu %8zu %13.6g %9s %9.4f %9s %12s %9s %9s  %s%s\n", k + 1, c + 1,
                         e.amp, shown(e.amp_sd, "%.2g").c_str(), e.ratio,
                         shown(e.ratio_sd, "%.2g").c_str(), phase.c_str(), phase_sd.c_str(),
                         shown(e.fap, "%.2g").c_str(), channel_label(result.modes, c).c_str(),
                         e.significant ? "" : " (a node: not significant here)");
        }
    }
}

}  // namespace

// Prints the joint fit's summary, then the values the channels share, then each mode's shape by
// channel. Modes have the same numbers in both tables, and channels the same numbers in the
// summary and the shapes.
void print_channel_modes(std::FILE* out, const ChannelsResult& result, const RefineOptions& options,
                         const std::string& time_unit) {
    const std::string frequency_unit = time_unit == "s" ? "Hz" : "cycles/" + time_unit;
    std::fprintf(out,
                 "Joint fit of %zu modes to %zu channels (%d points, %d parameters: frequencies%s "
                 "shared, amplitudes, phases and offsets%s per channel)\n",
                 result.modes.modes.size(), result.channels.size(), result.n_points,
                 result.n_parameters, options.decay ? " and decays" : "",
                 options.trend > 0 ? " and trends" : "");
    std::fprintf(out, "  iterations                 : %d, %s (%s)\n", result.iterations,
                 result.converged() ? "converged" : "NOT CONVERGED",
                 std::string(stop_reason(result.stop)).c_str());
    // Without decays or a given epoch this line is absent, and nothing is said of the time the
    // phases refer to.
    if (options.decay || options.has_epoch) {
        std::fprintf(out, "  phases and amplitudes      : at the epoch t = %.10g %s\n",
                     result.modes.epoch, time_unit.c_str());
    }
    for (std::size_t c = 0; c < result.channels.size(); ++c) {
        std::fprintf(out, "  channel %-3zu RMS after fit : %-12.6g %s\n", c + 1,
                     result.channels[c].rms_after, channel_label(result.modes, c).c_str());
    }
    // Starts at the second channel because the first is the reference the others are compared
    // with. An empty list of delays runs no round, and a channel without an apparent delay gets no
    // line.
    for (std::size_t c = 1; c < result.delays.size(); ++c) {
        if (!result.delays[c].apparent) continue;
        std::fprintf(out, "  channel %-3zu                : %s\n", c + 1,
                     delay_note(result.delays[c]).c_str());
    }
    print_modes(out, result, options, frequency_unit, time_unit);
    print_shapes(out, result);
}

}  // namespace wavetrak
