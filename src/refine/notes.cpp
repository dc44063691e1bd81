/*
 * Turns the residual left by a sinusoid fit into noise estimates around each fitted frequency, and
 * from those into widened deviations, false-alarm probabilities, ratings and text notes on the
 * result. estimate_noise (unweighted points) or weighted_noise (points with a scale) fills a
 * NoiseEstimate whose vectors are indexed like the model's components, with NaN standing for what
 * could not be told. add_noise_and_notes then applies that estimate to the RefineResult in place,
 * rating single components first and close pairs after. add_alias_notes reads the ratings, so it
 * has to run once they are set.
 */
#include "refine/notes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>

#include "formats/value_rounding.h"
#include "refine/phase_walk.h"
#include "refine/starts.h"
#include "spectrum/detrend.h"
#include "spectrum/false_alarm.h"
#include "spectrum/local_noise.h"
#include "spectrum/spectral_window.h"

namespace wavetrak {
namespace {

// Marks a level or probability that was not computed. Tests further down are written so that a NaN
// falls on the intended side, often as a negated comparison.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// A noise factor needs this many frequencies of the noise grid (about a quarter of 1/T apart).
constexpr int min_bins = 8;

// Six significant digits for each limit. snprintf cuts the text at the buffer's size, so a very
// long unit shortens the note instead of overrunning it.
std::string format_band(double low, double high, const std::string& unit) {
    char text[160];
    std::snprintf(text, sizeof text, "ended outside its band of %.6g to %.6g %s", low, high,
                  unit.c_str());
    return text;
}

}  // namespace

// Square root of the power found near a line over the power white noise of variance s2 would show
// there, 4 s2 / weight_sum. With s2 = 1 and 1000 unweighted points white noise gives 0.004, so a
// local power of 0.016 gives a factor of 2. A factor below 1 is returned as it is.
double noise_factor(const LocalNoise& local, double s2, double weight_sum) {
    const double white_power = 4.0 * s2 / weight_sum;
    const double factor =
        local.count >= min_bins && white_power > 0.0 ? std::sqrt(local.power / white_power) : 1.0;
    // Too few bins, a white power of 0 or a quotient that is not finite all end as 1, which leaves
    // deviations unchanged when they are multiplied by it.
    return std::isfinite(factor) ? factor : 1.0;
}

// 0 is the signal for too few bins: line_false_alarm answers it with NaN, and weighted_noise
// replaces it by infinity.
double noise_dof(const LocalNoise& local) {
    return local.count >= min_bins ? local.degrees_of_freedom() : 0.0;
}

// Shrinks a line's energy to what it is worth against the noise near it, so that it can be set
// against the whole record's rss. With energy 80, s2 = 1 and factor 2, local is 10; with dof 8 the
// weight clamps to 1, known is 4 ln(3.5) = 5.01, and 10.0 is returned.
double rated_energy(double energy, double s2, double factor, double dof) {
    const double f2 = factor * factor;
    // Noise near the line no higher than the record's never raises the energy. The negated tests
    // send NaN the same way.
    if (!(energy > 0.0) || !(s2 > 0.0) || !(f2 > 1.0)) return energy;
    const double local = energy / (2.0 * s2 * f2);
    // Without degrees of freedom the local noise is taken as exact: the 80 above would become 20.
    // This also keeps the divisions by dof below from meeting 0.
    if (!(dof > 0.0)) return energy / f2;
    // The local noise exceeds the record's by chance alone (f^2 of white noise scatters by
    // sqrt(2 / dof)) up to about 2 sd: from there on it is taken as known only as well as its
    // frequencies tell it, and in between the two readings are weighed linearly.
    const double weight = std::clamp((f2 - 1.0) / (2.0 * std::sqrt(2.0 / dof)), 0.0, 1.0);
    const double known = 0.5 * dof * std::log1p(2.0 * local / dof);
    return 2.0 * s2 * ((1.0 - weight) * local + weight * known);
}

// Rates a line by the share of the squares it explains: its rated energy over that energy plus
// rss, so 25 against an rss of 100 is a share of 0.2. energy and rss must be in the same units,
// both plain or both weighted by 1 / sigma^2.
double line_false_alarm(double energy, double rss, double factor, double dof, double width, int n,
                        int null_parameters) {
    if (!(dof > 0.0)) return nan;
    const double own = rated_energy(energy, rss / n, factor, dof);
    return rss + own > 0.0 ? false_alarm_of_share(own / (rss + own), width, n, null_parameters)
                           : 0.0;
}

namespace {

// record_bounds of the model's components, the strongest its largest amplitude.
NoiseEstimate record_bounds(const Model& model, std::span<const double> values,
                            const Sampling& sampling) {
    // Components outside the fit are passed over, so their amplitudes cannot raise the floor.
    double strongest = 0.0;
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (model.in_fit[k]) strongest = std::max(strongest, std::hypot(model.a[k], model.b[k]));
    }
    return record_bounds(model.a.size(), strongest, values, sampling);
}

}  // namespace

// Sets what needs no spectrum: the limits drawn from the record itself, and neutral entries for
// each component. A component the callers skip keeps these: factor 1, dof 0, and NaN for level and
// probability.
NoiseEstimate record_bounds(std::size_t n_components, double strongest,
                            std::span<const double> values, const Sampling& sampling) {
    NoiseEstimate noise;
    noise.level.assign(n_components, nan);
    noise.factor.assign(n_components, 1.0);
    noise.dof.assign(n_components, 0.0);
    noise.fap.assign(n_components, nan);
    const double mean = mean_of(values);
    for (double v : values) noise.excursion = std::max(noise.excursion, std::abs(v - mean));
    noise.floor = amplitude_floor(values, strongest);
    // One cycle over the span, 1/T. The callers compute no false-alarm probability below it.
    noise.lowest = 1.0 / sampling.span;
    return noise;
}

// Subtracts the model, measures the residual's spectrum around each fitted frequency and around 0
// Hz, and rates each line from it. s2 must be the sum of squared residuals divided by points less
// parameters, because rss is rebuilt from it that way.
NoiseEstimate estimate_noise(const Model& model, std::span<const double> times,
                             std::span<const double> values, const Sampling& sampling, double s2,
                             WorkerPool& pool) {
    const std::size_t n_components = model.a.size();
    NoiseEstimate noise = record_bounds(model, values, sampling);

    // One centre per fitted component, then 0 Hz for the offset.
    std::vector<double> centres;
    // Maps a centre's index back to its component, as components out of the fit have no centre.
    // With components 0 and 2 fitted, owners is {0, 2} and centres ends up with three entries, the
    // last for the offset.
    std::vector<std::size_t> owners;
    for (std::size_t k = 0; k < n_components; ++k) {
        if (!model.in_fit[k]) continue;
        centres.push_back(std::abs(model.w[k]) / two_pi);
        owners.push_back(k);
    }
    // Copied before 0 Hz is appended, so that the offset's centre is not handed to local_noise as
    // a line.
    const std::vector<double> lines = centres;
    centres.push_back(0.0);

    std::vector<double> residual(times.size());
    std::vector<double> energy(n_components, 0.0);
    // The model summed as Model::value sums it, each component's values formed once for its
    // energy too.
    std::vector<double> component(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) residual[i] = model.baseline(times[i]);
    for (std::size_t k : owners) {
        component_values(model, k, times, component);
        for (std::size_t i = 0; i < times.size(); ++i) {
            residual[i] += component[i];
            energy[k] += component[i] * component[i];
        }
    }
    // Up to here residual held the model's sum; now it becomes values less model.
    for (std::size_t i = 0; i < times.size(); ++i) residual[i] = values[i] - residual[i];
    const std::vector<LocalNoise> local = local_noise(times, residual, centres, lines, pool);
    for (std::size_t c = 0; c < centres.size(); ++c) {
        const double factor = noise_factor(local[c], s2, static_cast<double>(times.size()));
        // The last centre is 0 Hz and has no entry in owners, so it must be taken out before
        // owners[c] is read.
        if (c + 1 == centres.size()) {
            noise.offset_factor = factor;
        } else {
            // A level needs one bin, while the factor and dof need min_bins. With 1 to 7 bins a
            // component has an S/N but no false-alarm probability, and so ends as unrated.
            noise.level[owners[c]] = local[c].count > 0 ? local[c].level : nan;
            noise.factor[owners[c]] = factor;
            noise.dof[owners[c]] = noise_dof(local[c]);
        }
    }

    const std::vector<double> rounding = value_roundings(values);
    noise.within_rounding.assign(n_components, 0);
    for (std::size_t k : owners) {
        double made = 0.0, weight = 0.0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double e = model.envelope(k, times[i]);
            made += rounding[i] * e;
            weight += e * e;
        }
        // The largest amplitude a least-squares fit could draw from errors of the roundings' size
        // if all of them lined up with the component. Roundings of 0.005 under an envelope of 1
        // give 0.01. Points where a decaying component has died away add little to either sum.
        noise.within_rounding[k] = std::hypot(model.a[k], model.b[k]) <= 2.0 * made / weight;
    }

    const int n = static_cast<int>(times.size());
    const double width = effective_width(times, 1.0 / sampling.span, sampling.nyquist);
    // Undoes the division by the degrees of freedom, giving back the sum of squares that the
    // energies are compared with.
    const double rss = s2 * (n - model.n_parameters);
    for (std::size_t k : owners) {
        if (std::abs(model.w[k]) / two_pi < noise.lowest) continue;
        // The null model is the fit without this one component, hence its parameters are taken off
        // the count.
        noise.fap[k] = line_false_alarm(energy[k], rss, noise.factor[k], noise.dof[k], width, n,
                                        model.n_parameters - model.per_component());
    }
    return noise;
}

// The counterpart of estimate_noise for weighted points, with chi2 in the place of rss. It reads
// amp_sd from result, so the deviations must be there and not yet widened. noise.factor stays at
// 1, so the deviations of the components are not widened later; excess noise near a line goes into
// its level and probability instead.
NoiseEstimate weighted_noise(const Model& model, std::span<const double> times,
                             std::span<const double> values, std::span<const double> scale,
                             const Sampling& sampling, double chi2, const RefineResult& result,
                             WorkerPool& pool) {
    const std::size_t n = times.size();
    // There must be more points than parameters, or this is no usable variance.
    const double reduced = chi2 / (static_cast<double>(n) - model.n_parameters);
    const double width = effective_width(times, 1.0 / sampling.span, sampling.nyquist);
    NoiseEstimate noise = record_bounds(model, values, sampling);
    std::vector<double> weight(n), residual(n), centres;
    double weight_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        weight[i] = scale[i] * scale[i];
        weight_sum += weight[i];
    }
    model_values(model, times, residual);
    for (std::size_t i = 0; i < n; ++i) residual[i] = values[i] - residual[i];
    for (std::size_t k = 0; k < model.a.size(); ++k)
        if (model.in_fit[k]) centres.push_back(std::abs(model.w[k]) / two_pi);
    const std::vector<LocalNoise> local =
        local_noise(times, residual, centres, centres, pool, weight);
    std::vector<double> component(n);
    std::size_t c = 0;
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (!model.in_fit[k]) continue;
        // local holds fitted components alone, in order, so c moves on once for each of them,
        // ahead of the continue further down that skips low frequencies.
        const LocalNoise& near = local[c++];
        // The noise the sigmas and the scatter tell, or more where the residual's weighted
        // spectrum holds more near the line (a random walk, a drifting line's skirt).
        const double told = std::sqrt(0.5 * pi * reduced) * result.components[k].amp_sd;
        // The factor sqrt(pi / 2), about 1.253, in told turns a deviation into the mean of a
        // Rayleigh-distributed amplitude: amp_sd 0.1 with a reduced chi^2 of 4 gives 0.251.
        const double dof = noise_dof(near);
        // With too few bins the noise told by the sigmas is taken as known exactly, so the line
        // still gets a probability where estimate_noise would leave NaN.
        noise.dof[k] = dof > 0.0 ? dof : std::numeric_limits<double>::infinity();
        noise.level[k] = dof > 0.0 ? std::max(told, near.level) : told;
        // The factor must be 1 where dof is infinite: rated_energy then returns early, before it
        // would multiply infinity by log1p(0) and get NaN.
        const double factor = dof > 0.0 ? noise_factor(near, reduced, weight_sum) : 1.0;
        if (std::abs(model.w[k]) / two_pi < noise.lowest) continue;
        component_values(model, k, times, component);
        double energy = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Scaled by 1 / sigma before squaring, so that the energy is in the units of chi2.
            const double v = scale[i] * component[i];
            energy += v * v;
        }
        noise.fap[k] =
            line_false_alarm(energy, chi2, factor, noise.dof[k], width, static_cast<int>(n),
                             model.n_parameters - model.per_component());
    }
    return noise;
}

namespace {

// Why a fitted component is not significant, and the note that says so; significant where it is.
struct Insignificance {
    // The default stands for a component that passed, which is what an empty return gives.
    Significance why = Significance::significant;
    std::string note;
};

// The first test that applies gives the reason, so the order matters: missing deviations come
// first, and limits that need no noise estimate come before the probability and S/N. The caller
// must have widened the deviations and set snr and fap.
Insignificance insignificance(const NoiseEstimate& noise, std::size_t k,
                              const RefinedComponent& out, double fap_level) {
    char text[200];
    if (!std::isfinite(out.amp_sd) || !std::isfinite(out.freq_hz_sd) ||
        !std::isfinite(out.phase_sd)) {
        return {Significance::undetermined, "undetermined: its deviations cannot be computed"};
    }
    if (out.amp > max_excursions * noise.excursion) {
        return {Significance::not_significant,
                "not significant: an artefact: its amplitude is above 1.5 times the record's "
                "largest excursion"};
    }
    if (out.amp < noise.floor) {
        std::snprintf(text, sizeof text,
                      "not significant: below the %.2g that the record's resolution and the "
                      "strongest component's leakage can hold",
                      noise.floor);
        return {Significance::not_significant, text};
    }
    // weighted_noise leaves within_rounding empty, hence the check of its size.
    if (k < noise.within_rounding.size() && noise.within_rounding[k] != 0) {
        return {Significance::not_significant,
                "not significant: no larger than the rounding of the values' digits can make it"};
    }
    // Must come before the wider test that follows, which would otherwise catch these too. At 10
    // Hz this one takes decays above 62.8 and the next those above 31.4. A NaN decay passes both.
    if (out.decay > two_pi * out.freq_hz)
        return {Significance::not_significant,
                "not significant: it dies before it turns (its decay above its angular frequency, "
                "Q below 1/2)"};
    if (out.decay > std::numbers::pi * out.freq_hz) {
        return {Significance::not_significant,
                "not significant: a transient: it dies within a cycle (less than 4 % of it is "
                "left after one, Q below 1)"};
    }
    // Such components carry a NaN probability by design, so this has to be settled before NaN is
    // read as too few free frequencies.
    if (out.freq_hz < noise.lowest) {
        return {Significance::not_significant,
                "not significant: below 1/T, less than a cycle in the record (a trend's part, not "
                "a line)"};
    }
    if (std::isnan(out.fap)) {
        return {Significance::unrated,
                "unrated: too few frequencies near it are free of lines to tell the noise"};
    }
    // Negated so that a NaN S/N fails instead of passing.
    if (!(out.fap <= fap_level) || !(out.snr >= 4.0)) {
        std::snprintf(text, sizeof text,
                      "not significant (false-alarm probability %.2g, S/N %.1f: needs at most "
                      "%.2g and 4)",
                      out.fap, out.snr, fap_level);
        return {Significance::not_significant, text};
    }
    if (!(out.amp >= 4.0 * out.amp_sd))
        return {Significance::not_significant, "not significant: amp/sd below 4"};
    return {};
}

}  // namespace

namespace {

// A component's energy over the record: amp^2 times the time it lasts (the span, or 1/(2 decay)
// where it dies sooner).
double energy_of(const RefinedComponent& c, double span) {
    // A NaN decay counts as none. For a span of 10, a decay of 0.5 lasts about 1, so at equal
    // amplitude the undamped component holds ten times the energy. expm1 keeps the digits where
    // decay times span is tiny.
    const double decay = std::isnan(c.decay) ? 0.0 : c.decay;
    const double lasts = decay > 0.0 ? -std::expm1(-2.0 * decay * span) / (2.0 * decay) : span;
    return c.amp * c.amp * lasts;
}

// Two components within 1/T of each other are noted as a pair: a doublet where the fit tells
// them apart (their distance 4 deviations of it or more) and neither is a broad skirt under the
// other (half its half-power width, decay / (2 pi), more than 4 times their distance: no mode of
// its own, but a share of an attack or of a misfit, and not significant); otherwise an
// unresolved doublet, the one of less energy not significant.
void note_close_pairs(RefineResult& result, double resolution, const std::string& unit,
                      bool rated) {
    std::vector<RefinedComponent>& all = result.components;
    const double span = 1.0 / resolution;
    char text[200];
    for (std::size_t j = 0; j < all.size(); ++j) {
        for (std::size_t k = j + 1; k < all.size(); ++k) {
            RefinedComponent &a = all[j], &b = all[k];
            const double apart = std::abs(a.freq_hz - b.freq_hz);
            // Negated so that a NaN distance is passed over as well.
            if (!a.in_fit || !b.in_fit || !(apart < resolution)) continue;
            const double width_a = std::isnan(a.decay) ? 0.0 : a.decay / two_pi;
            const double width_b = std::isnan(b.decay) ? 0.0 : b.decay / two_pi;
            if (std::max(width_a, width_b) > 4.0 * apart) {
                RefinedComponent& broad = width_a > width_b ? a : b;
                const std::size_t sharp = width_a > width_b ? k : j;
                std::snprintf(text, sizeof text,
                              "not significant: a broad skirt under component %zu (%.3g %s "
                              "away, its half-power half-width %.3g %s): no mode of its own",
                              sharp + 1, apart, unit.c_str(), std::max(width_a, width_b),
                              unit.c_str());
                if (rated) broad.set_insignificant(Significance::not_significant, text);
                continue;
            }
            // The deviation of the difference, the two errors taken as independent: 0.003 and
            // 0.004 give 0.005, so a doublet needs 0.02 between them. A NaN deviation fails the
            // test and leaves the pair unresolved.
            const double sd = std::hypot(a.freq_hz_sd, b.freq_hz_sd);
            if (apart >= 4.0 * sd) {
                std::snprintf(text, sizeof text, "a doublet with component %zu: beats at %.6g %s",
                              k + 1, apart, unit.c_str());
                a.notes.push_back(text);
                std::snprintf(text, sizeof text, "a doublet with component %zu: beats at %.6g %s",
                              j + 1, apart, unit.c_str());
                b.notes.push_back(text);
                continue;
            }
            // At equal energy b, the later component, is taken as the weaker.
            const bool a_weaker = energy_of(a, span) < energy_of(b, span);
            RefinedComponent &weaker = a_weaker ? a : b, &stronger = a_weaker ? b : a;
            const std::size_t weaker_k = a_weaker ? j : k, stronger_k = a_weaker ? k : j;
            std::snprintf(text, sizeof text,
                          "an unresolved doublet: component %zu, %.3g %s away, cannot be told "
                          "apart from it",
                          weaker_k + 1, apart, unit.c_str());
            // The stronger one gets its note even where nothing is rated; the weaker one's text
            // goes with its rating.
            stronger.notes.push_back(text);
            std::snprintf(text, sizeof text,
                          "not significant: an unresolved doublet with component %zu (%.3g %s "
                          "away, under 4 deviations of their distance)",
                          stronger_k + 1, apart, unit.c_str());
            if (rated) weaker.set_insignificant(Significance::not_significant, text);
        }
    }
}

}  // namespace

// Widens the deviations in place, so it must run once per result: a second call would multiply
// them by the factor again. The estimate must come from the same components in the same order.
void add_noise_and_notes(const NoiseEstimate& noise, std::span<const Band> bands,
                         const Sampling& sampling, const RefineOptions& options,
                         RefineResult& result) {
    const std::string& unit = options.frequency_unit;
    const bool rated = result.converged() || options.rate_unconverged;
    const std::size_t n_components = result.components.size();
    const double resolution = 1.0 / sampling.span;
    for (std::size_t k = 0; k < n_components; ++k) {
        RefinedComponent& out = result.components[k];
        if (!out.in_fit) continue;
        out.noise_factor = noise.factor[k];
        // The deviations are widened before insignificance and the decay test below, and before
        // note_close_pairs, all of which compare against them.
        out.amp_sd *= out.noise_factor;
        out.freq_hz_sd *= out.noise_factor;
        out.phase_sd *= out.noise_factor;
        out.decay_sd *= out.noise_factor;
        out.zeta_sd *= out.noise_factor;
        out.q_sd *= out.noise_factor;
        out.freq_natural_hz_sd *= out.noise_factor;
        out.snr = out.amp / noise.level[k];
        out.fap = noise.fap[k];
        const Band* band = band_of(bands, k);
        if (band != nullptr && (out.freq_hz < band->low() || out.freq_hz > band->high())) {
            out.notes.push_back(format_band(band->low(), band->high(), unit));
        }
        // Where the fit stopped short of its minimum nothing is rated (below).
        Insignificance found = insignificance(noise, k, out, options.fap_level);
        // The reason is worked out in either case and dropped where the result is not to be rated.
        if (rated && found.why != Significance::significant)
            out.set_insignificant(found.why, std::move(found.note));
        if (out.decay < 2.0 * out.decay_sd) {
            out.notes.push_back("its decay cannot be told from 0 (under 2 sd)");
        }
    }
    note_close_pairs(result, resolution, unit, rated);
    if (result.has_offset) {
        result.offset_noise_factor = noise.offset_factor;
        result.offset_sd *= noise.offset_factor;
        // The trend shares the factor found at 0 Hz with the offset.
        for (double& sd : result.trend_sd) sd *= noise.offset_factor;
    }
    if (result.peak_rounds_out) {
        for (RefinedComponent& out : result.components) {
            out.notes.push_back("the band scan stopped after its last round");
        }
    }
    // A fit that stopped short of its minimum gives its values as they stand, with no
    // false-alarm probability and no rating: they are no answer yet.
    if (!result.converged()) {
        for (RefinedComponent& out : result.components) {
            // Here rated means that options.rate_unconverged asked for ratings, so they stand and
            // a note is added. Otherwise the probabilities set above are wiped and each component,
            // fitted or not, becomes unrated.
            if (rated) {
                out.notes.push_back("not converged");
                continue;
            }
            if (out.in_fit) out.fap = nan;
            out.set_insignificant(Significance::unrated, "not converged");
        }
    }
}

// For each significant line, looks for another frequency, one spectral-window peak away, that
// explains the same data nearly as well. Evenly sampled times, fits with decay and an s2 of 0 or
// NaN are left without such notes.
void add_alias_notes(const Model& model, std::span<const double> times,
                     std::span<const double> values, const Sampling& sampling, double s2,
                     const std::string& unit, WorkerPool& pool, RefineResult& result) {
    if (sampling.even || model.fit_decay || !(s2 > 0.0)) return;
    const std::vector<WindowPeak> peaks = spectral_window_peaks(times, sampling.nyquist, 3, 0.3);
    if (peaks.empty()) return;
    const std::size_t n = times.size();
    const double resolution = 1.0 / sampling.span;
    std::vector<double> whole(n), component(n), left(n);
    model_values(model, times, whole);
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (!model.in_fit[k] || !is_significant(result.components[k])) continue;
        component_values(model, k, times, component);
        // The residual with this one component put back, so that its own frequency and the rivals
        // compete for the same signal, free of the other lines.
        for (std::size_t i = 0; i < n; ++i) left[i] = values[i] - whole[i] + component[i];
        const double hz = std::abs(model.w[k]) / two_pi;
        const double own = rss_reduction(times, left, model.t_mid, hz);
        Peak best;
        for (const WindowPeak& p : peaks) {
            // A peak within 2/T of 0 Hz is the window's own main lobe widened by gaps.
            if (p.hz < 2.0 * resolution) continue;
            // A line at 3 Hz and a window peak at 1 Hz give 4 and 2 Hz. The absolute value folds a
            // negative difference back: 1 and 3 Hz give 2.
            for (const double alias : {hz + p.hz, std::abs(hz - p.hz)}) {
                if (alias < resolution || alias > sampling.nyquist) continue;
                // Searched over a width of 1/T around the expected place, because the rival's best
                // frequency need not fall exactly on it.
                const Peak other =
                    best_peak(times, left, model.t_mid,
                              {alias - 0.5 * resolution, alias + 0.5 * resolution}, sampling, pool);
                if (other.hz > 0.0 && other.reduction > best.reduction) best = other;
            }
        }
        // A shortfall of 9 s2 in the reduction corresponds to 3 deviations. With s2 = 1 and own =
        // 500, a rival that reaches 491 makes the line ambiguous.
        if (best.hz > 0.0 && best.reduction >= own - 9.0 * s2) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "alias of %.7g %s: ambiguous (a peak of the sampling's spectral window "
                          "away, it fits nearly as well)",
                          best.hz, unit.c_str());
            result.components[k].notes.emplace_back(text);
        }
    }
}

}  // namespace wavetrak
