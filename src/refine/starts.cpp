/*
 * Prepares the nonlinear refinement's starting point: a model whose components carry amplitudes,
 * frequencies and decays near enough for the steps to converge from. An empty model comes first,
 * since the other functions write into arrays it sizes. Its components are then filled from a
 * search's values, or from a peak in what the others leave where those cannot be used. Decay rates
 * come after that, because they are estimated from the residual of a model whose components
 * already stand. A separate choice weighs a search's components against a proposal's, one at a
 * time, on the same record.
 */
#include "refine/starts.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "refine/phase_walk.h"
#include "spectrum/detrend.h"
#include "spectrum/least_squares.h"

namespace wavetrak {
namespace {

// Where a component's start is unusable, the reason; empty when it can be used as it stands.
std::string unusable_reason(const Component& c, const Band* band) {
    // This test comes first so that the comparisons below never meet a NaN, which would slip
    // through the band test, both of its comparisons being false.
    if (!std::isfinite(c.amp) || !std::isfinite(c.omega) || !std::isfinite(c.phase)) {
        return "the search's values are not finite";
    }
    if (c.amp == 0.0) return "the search's amplitude is 0";
    double hz = c.omega / two_pi;
    if (!(hz > 0.0)) return "the search's frequency is not above 0 Hz";
    // Both band edges count as inside, so a peak found exactly on an edge is kept.
    if (band != nullptr && (hz < band->low() || hz > band->high()))
        return "the search's frequency is outside its band";
    return {};
}

}  // namespace

std::size_t take_known_decays(Model& model, std::span<const StartComponent> start) {
    std::size_t known = 0;
    for (std::size_t k = 0; k < start.size(); ++k) {
        // A decay that is not finite means unknown. A given 0 counts as known, so decays of 0.02,
        // NaN and 0 set 0.02, 0 and 0 and return 2.
        const bool given = std::isfinite(start[k].decay);
        model.lambda[k] = given ? start[k].decay : 0.0;
        known += given ? 1 : 0;
    }
    return known;
}

void start_decays(Model& model, std::span<const double> times, std::span<const double> values,
                  std::span<const StartComponent> start) {
    const std::size_t n = times.size();
    const std::size_t half = n / 2;
    // Each half needs at least 4 points for its sine, so a record of 7 keeps its decays as they
    // are while one of 8 is split 4 and 4.
    if (half < 4) return;
    std::vector<double> left(n), others(n);
    model_values(model, times, left);
    // Formed once, from the model as it stood on entry, and not updated in the loop, so a
    // component's decay does not depend on the order in which they are taken.
    for (std::size_t i = 0; i < n; ++i) left[i] = values[i] - left[i];
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (!model.in_fit[k] || (k < start.size() && std::isfinite(start[k].decay))) continue;
        // What the others leave, with the component as it stood before its decay was started.
        component_values(model, k, times, others);
        for (std::size_t i = 0; i < n; ++i) others[i] += left[i];
        const double hz = std::abs(model.w[k]) / two_pi;
        const std::span<const double> t(times), y(others);
        const double first = fit_sine(t.first(half), y.first(half), model.t_mid, hz).amplitude();
        const double second =
            fit_sine(t.subspan(half), y.subspan(half), model.t_mid, hz).amplitude();
        // The middles of the two halves lie half the record apart when the points are evenly
        // spread. With times 0 to 100 and amplitudes 2 then 1, the rate is ln 2 / 50, about
        // 0.0139. With the epoch at 0, the amplitude there is 2 exp(0.0139 * 25), about 2.83.
        const double apart = 0.5 * (times[n - 1] - times[0]);
        model.lambda[k] = first > second && second > 0.0 ? std::log(first / second) / apart : 0.0;
        // The amplitude at the epoch: the first half's, carried back from its middle.
        const double scale =
            model.lambda[k] > 0.0 && std::hypot(model.a[k], model.b[k]) > 0.0
                ? first *
                      std::exp(model.lambda[k] *
                               (0.5 * (times[0] + times[half - 1]) - model.t_ref)) /
                      std::hypot(model.a[k], model.b[k])
                : 1.0;
        // One factor for both coefficients changes the amplitude and leaves the phase. It stays 1
        // where no decay was found or the amplitude is 0, which also avoids dividing by zero.
        model.a[k] *= scale;
        model.b[k] *= scale;
    }
}

Model empty_model(std::span<const double> values, std::size_t n_components,
                  const Sampling& sampling, double epoch, const RefineOptions& options) {
    Model model;
    model.t_mid = 0.5 * (sampling.t_first + sampling.t_last);
    model.half_span = 0.5 * sampling.span;
    model.t_ref = epoch;
    model.fit_frequencies = !options.hold_frequencies;
    model.fit_offset = options.offset;
    model.fit_decay = false;
    model.a.assign(n_components, 0.0);
    model.b.assign(n_components, 0.0);
    model.w.assign(n_components, 0.0);
    model.lambda.assign(n_components, 0.0);
    // Components start outside the fit; start_components admits each one once it has a usable
    // start.
    model.in_fit.assign(n_components, 0);
    if (options.offset) model.trend.assign(static_cast<std::size_t>(options.trend), 0.0);
    // The plain mean stands until start_components fits offset and trend together, and remains if
    // that fit gives nothing finite.
    if (options.offset) model.offset = mean_of(values);
    return model;
}

const Band* band_of(std::span<const Band> bands, std::size_t k) {
    return k < bands.size() ? &bands[k] : nullptr;
}

void start_components(Model& model, std::span<const double> times, std::span<const double> values,
                      std::span<const StartComponent> start, std::span<const Band> bands,
                      const Sampling& sampling, const std::string& unit, WorkerPool& pool,
                      std::vector<RefinedComponent>& out) {
    const std::size_t n = times.size();
    std::vector<std::string> reasons(start.size());
    for (std::size_t k = 0; k < start.size(); ++k) {
        reasons[k] = unusable_reason(start[k], band_of(bands, k));
        if (!reasons[k].empty()) continue;
        const Component& c = start[k];
        // Moves the phase from time 0 to t_mid: amp sin(omega t - phase) is amp cos(theta)
        // sin(omega (t - t_mid)) + amp sin(theta) cos(omega (t - t_mid)). With amp 2, omega 0.1,
        // t_mid 50 and phase 5, theta is 0 and the pair is (2, 0).
        double theta = c.omega * model.t_mid - c.phase;
        model.a[k] = c.amp * std::cos(theta);
        model.b[k] = c.amp * std::sin(theta);
        model.w[k] = c.omega;
        model.in_fit[k] = 1;
    }
    std::vector<double> residual(n);
    // The offset and trend that the usable components leave, so that a band is scanned in the
    // model being fitted: a trend left in would put the best peak at a band's lower edge.
    if (model.fit_offset) {
        model_values(model, times, residual);
        // Adding the baseline back means only the components are removed, so the polynomial is
        // fitted to the whole offset and trend rather than to a correction of them.
        for (std::size_t i = 0; i < n; ++i)
            residual[i] = values[i] - residual[i] + model.baseline(times[i]);
        const std::vector<double> trend =
            polynomial_trend(times, residual, static_cast<int>(model.trend.size()));
        // The constant term becomes the offset and the higher ones the trend. An empty or
        // non-finite result leaves both as they were.
        if (!trend.empty() && std::isfinite(trend[0])) {
            model.offset = trend[0];
            std::copy(trend.begin() + 1, trend.end(), model.trend.begin());
        }
    }
    // What the model leaves, formed once: each component started again is taken from it as it
    // is started (it stood at amplitude 0 before), not the whole model formed again for each.
    const bool any_unusable = std::any_of(reasons.begin(), reasons.end(),
                                          [](const std::string& r) { return !r.empty(); });
    std::vector<double> started(any_unusable ? n : 0);  // a component started again
    if (any_unusable) {
        model_values(model, times, residual);
        for (std::size_t i = 0; i < n; ++i) residual[i] = values[i] - residual[i];
    }
    for (std::size_t k = 0; k < start.size(); ++k) {
        if (reasons[k].empty()) continue;
        const Band* band = band_of(bands, k);
        double lo = band != nullptr ? band->low() : 0.0;
        // Without a band the whole range up to the Nyquist frequency is scanned.
        double hi = band != nullptr ? band->high() : sampling.nyquist;
        double hz = best_peak(times, residual, model.t_mid, {lo, hi}, sampling, pool).hz;
        if (hz > 0.0) {
            SineFit fit = fit_sine(times, residual, model.t_mid, hz);
            if (fit.amplitude() > 0.0 && std::isfinite(fit.amplitude())) {
                model.a[k] = fit.a;
                model.b[k] = fit.b;
                model.w[k] = two_pi * hz;
                model.in_fit[k] = 1;
                component_values(model, k, times, started);
                // Taking the new component out before the next scan keeps a later one with an
                // overlapping band from starting at the same peak. The outcome therefore depends
                // on component order.
                for (std::size_t i = 0; i < n; ++i) residual[i] -= started[i];
                out[k].notes.push_back(reasons[k] +
                                       format_hz("; started again at %.6g %s", hz, unit));
                continue;
            }
        }
        // The model needs no change here, as its coefficients and in_fit flag are still the zeros
        // set by empty_model.
        out[k].in_fit = false;
        out[k].notes.push_back(reasons[k] + "; no peak in its band to start from, left out at 0");
    }
}

std::vector<StartComponent> better_start(std::span<const double> times,
                                         std::span<const double> values,
                                         std::span<const Component> search,
                                         const RefinedModel& proposal,
                                         std::vector<char>& from_proposal) {
    const std::size_t k_count = search.size(), n = times.size();
    // The proposal's components as the search writes them (amp sin(omega t - phase)), their
    // amplitudes at the epoch.
    std::vector<StartComponent> proposed(k_count);
    for (std::size_t k = 0; k < k_count && k < proposal.components.size(); ++k) {
        const RefinedComponent& c = proposal.components[k];
        StartComponent& s = proposed[k];
        s.amp = c.amp;
        s.omega = two_pi * c.freq_hz;
        s.phase = phase_at_zero(c, proposal.epoch);
        s.decay = c.decay;
    }
    const auto proposed_value = [&](std::size_t k, double t) {
        return refined_component_value(proposal.components[k], proposal.epoch, t);
    };
    // Components past the shorter of the two lists have no counterpart to compare, so they keep
    // the search's values.
    const std::size_t shared = std::min(k_count, proposal.components.size());
    std::vector<double> left(n);
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        for (std::size_t k = 0; k < shared; ++k) v -= proposed_value(k, times[i]);
        left[i] = v;
        mean += v;
    }
    // The divisor is at least 1, so an empty record gives a mean of 0 instead of 0/0.
    mean /= static_cast<double>(std::max<std::size_t>(n, 1));
    double base = 0.0;
    for (double& v : left) {
        v -= mean;
        base += v * v;
    }
    from_proposal.assign(k_count, 0);
    std::vector<StartComponent> start(k_count);
    for (std::size_t k = 0; k < k_count; ++k) {
        start[k] = StartComponent{search[k]};
        if (k >= shared || !(proposal.components[k].amp > 0.0)) continue;
        double swapped = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // The residual with component k alone exchanged: the proposal's is added back and the
            // search's taken out. The other components and the mean stay the proposal's even where
            // an earlier k went to the search, so each choice is independent and costs one pass
            // over the points.
            const double v =
                left[i] + proposed_value(k, times[i]) - component_value(search[k], times[i]);
            swapped += v * v;
        }
        // Written as a negation so that a tie or a NaN goes to the proposal. With a base of 10, a
        // swapped sum of 9.5 keeps the search's component and one of 10 takes the proposal's.
        if (!(swapped < base)) {
            start[k] = proposed[k];
            from_proposal[k] = 1;
        }
    }
    return start;
}

}  // namespace wavetrak
