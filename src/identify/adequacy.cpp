#include "identify/adequacy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <unsupported/Eigen/SpecialFunctions>

#include "formats/value_rounding.h"
#include "refine/notes.h"
#include "refine/phase_walk.h"
#include "refine/record_problem.h"
#include "refine/record_refine.h"
#include "refine/starts.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/false_alarm.h"
#include "spectrum/least_squares.h"

namespace wavetrak {
namespace {

constexpr double group_reach = 3.0;  // in 1/T: components this close make one group
constexpr double zone = 2.0;         // in 1/T: the residual near a group
// In 1/T: the noise it is held against lies this far and no farther from the group's ends, clear
// of what a drift or a skirt spreads near it.
constexpr double ring_near = 10.0, ring_far = 30.0;
constexpr double misfit_level = 1e-4;
// An added line splits a group only where it is significant at this false-alarm probability.
constexpr double split_level = 0.01;
constexpr double drift_z = 5.0;
constexpr double amplitude_chi2 = 25.0;
constexpr int quarters = 4;
constexpr std::size_t many_groups = 32;

// P(F > ratio) for F with d1 and d2 degrees of freedom.
double f_tail(double ratio, double d1, double d2) {
    if (!(ratio > 0.0)) return 1.0;
    return Eigen::numext::betainc(0.5 * d2, 0.5 * d1, d2 / (d2 + d1 * ratio));
}

double hz_of(const Model& model, std::size_t k) { return std::abs(model.w[k]) / two_pi; }

// The groups of fitted components within group_reach/T of one another, by frequency.
std::vector<std::vector<std::size_t>> groups_of(const Model& model, double resolution) {
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < model.a.size(); ++k)
        if (model.in_fit[k]) order.push_back(k);
    std::sort(order.begin(), order.end(),
              [&](std::size_t i, std::size_t j) { return hz_of(model, i) < hz_of(model, j); });
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t k : order) {
        if (groups.empty() ||
            hz_of(model, k) - hz_of(model, groups.back().back()) > group_reach * resolution) {
            groups.emplace_back();
        }
        groups.back().push_back(k);
    }
    return groups;
}

// The group's signal in each quarter: its best peak and amplitude there.
struct Quarter {
    double t_mid = 0.0;
    double hz = 0.0;
    double amp = 0.0;
    double n = 0.0;
    double span = 0.0;
};

// A drift too slow for the quarters' peaks to tell (less than a quarter's resolution over the
// record): the group's phase at its frequency hz in each quarter, against one reference time,
// bends where the frequency moves. The phases (unwrapped quarter to quarter, each of deviation
// sigma sqrt(2 / n) / amp) fitted with a parabola in time; a drift where its curvature is
// drift_z of its deviations from 0 or more, the frequencies in the first and last quarters then
// from the parabola's slope there.
bool phase_drift(std::span<const double> times, std::span<const double> target,
                 const Sampling& sampling, double sigma, double hz, Misfit& misfit) {
    const double length = sampling.span / quarters;
    Eigen::Matrix<double, quarters, 3> basis;
    Eigen::Matrix<double, quarters, 1> phases;
    std::size_t begin = 0;
    double last = 0.0;
    for (int q = 0; q < quarters; ++q) {
        const double end_time = sampling.t_first + (q + 1) * length;
        std::size_t end = begin;
        while (end < times.size() && (times[end] < end_time || q + 1 == quarters)) ++end;
        const std::span<const double> t = times.subspan(begin, end - begin);
        const SineFit fit = fit_sine(t, target.subspan(begin, end - begin), sampling.t_first, hz);
        begin = end;
        const double amp = fit.amplitude();
        if (t.size() < 16 || !(amp > 0.0)) return false;
        double phase = std::atan2(fit.b, fit.a);
        if (q > 0) phase = last + std::remainder(phase - last, two_pi);
        last = phase;
        const double w = amp / (sigma * std::sqrt(2.0 / static_cast<double>(t.size())));
        const double mid = 0.5 * (t.front() + t.back()) - sampling.t_first - 0.5 * sampling.span;
        basis.row(q) << w, w * mid, w * mid * mid;
        phases[q] = w * phase;
    }
    const Eigen::Matrix3d cov = (basis.transpose() * basis).inverse();
    const Eigen::Vector3d c = cov * (basis.transpose() * phases);
    if (!(std::abs(c[2]) >= drift_z * std::sqrt(cov(2, 2)))) return false;
    const double edge = 0.5 * sampling.span - 0.5 * length;
    misfit.hz_first = hz + (c[1] - 2.0 * c[2] * edge) / two_pi;
    misfit.hz_last = hz + (c[1] + 2.0 * c[2] * edge) / two_pi;
    return true;
}

void classify(const Model& model, std::span<const double> times, std::span<const double> target,
              const Sampling& sampling, double sigma, double low, double high, WorkerPool& pool,
              Misfit& misfit) {
    std::vector<Quarter> parts;
    const double length = sampling.span / quarters;
    std::size_t begin = 0;
    for (int q = 0; q < quarters; ++q) {
        const double end_time = sampling.t_first + (q + 1) * length;
        std::size_t end = begin;
        while (end < times.size() && (times[end] < end_time || q + 1 == quarters)) ++end;
        const std::span<const double> t = times.subspan(begin, end - begin);
        const std::span<const double> y = target.subspan(begin, end - begin);
        begin = end;
        if (t.size() < 16) return;
        const Sampling s = describe_sampling(t);
        if (!(s.span > 0.0)) return;
        const double mid = 0.5 * (s.t_first + s.t_last);
        const Peak peak = best_peak(
            t, y, mid, {std::max(low - 1.0 / s.span, 0.5 / s.span), high + 1.0 / s.span}, s, pool);
        if (peak.hz <= 0.0) return;
        const SineFit fit = fit_sine(t, y, mid, peak.hz);
        parts.push_back({mid, peak.hz, fit.amplitude(), static_cast<double>(t.size()), s.span});
    }
    misfit.hz_first = parts.front().hz, misfit.hz_last = parts.back().hz;
    misfit.amp_first = parts.front().amp, misfit.amp_last = parts.back().amp;

    // The frequencies' slope over the quarters, weighted by their Cramer-Rao variances.
    double sw = 0.0, st = 0.0, sf = 0.0;
    std::vector<double> weight;
    for (const Quarter& p : parts) {
        const double sd = std::sqrt(6.0) * sigma /
                          (std::numbers::pi * std::max(p.amp, 1e-300) * std::sqrt(p.n) * p.span);
        weight.push_back(1.0 / (sd * sd));
        sw += weight.back(), st += weight.back() * p.t_mid, sf += weight.back() * p.hz;
    }
    const double t_bar = st / sw, f_bar = sf / sw;
    double stt = 0.0, stf = 0.0;
    for (std::size_t q = 0; q < parts.size(); ++q) {
        stt += weight[q] * (parts[q].t_mid - t_bar) * (parts[q].t_mid - t_bar);
        stf += weight[q] * (parts[q].t_mid - t_bar) * (parts[q].hz - f_bar);
    }
    const double slope = stf / stt, slope_sd = 1.0 / std::sqrt(stt);
    if (std::abs(slope) >= drift_z * slope_sd ||
        phase_drift(times, target, sampling, sigma, 0.5 * (low + high), misfit)) {
        misfit.kind = MisfitKind::drift;
        return;
    }
    // The amplitudes against their weighted mean, each of deviation sigma sqrt(2 / n).
    double sa = 0.0, saw = 0.0;
    for (const Quarter& p : parts) {
        const double w = p.n / (2.0 * sigma * sigma);
        sa += w * p.amp, saw += w;
    }
    const double a_bar = sa / saw;
    double chi2 = 0.0;
    for (const Quarter& p : parts)
        chi2 += p.n / (2.0 * sigma * sigma) * (p.amp - a_bar) * (p.amp - a_bar);
    if (chi2 < amplitude_chi2) return;
    misfit.kind = MisfitKind::amplitude;
    if (model.fit_decay) return;
    // A decay where the logarithms of the amplitudes fall on a line, each of deviation
    // sigma sqrt(2 / n) / amp, within chi^2 9.2 (2 degrees of freedom, 1 %), falling.
    double sw2 = 0.0, st2 = 0.0, sl = 0.0;
    std::vector<double> w2;
    for (const Quarter& p : parts) {
        if (!(p.amp > 0.0)) return;
        w2.push_back(p.n * p.amp * p.amp / (2.0 * sigma * sigma));
        sw2 += w2.back(), st2 += w2.back() * p.t_mid, sl += w2.back() * std::log(p.amp);
    }
    const double tm = st2 / sw2, lm = sl / sw2;
    double tt = 0.0, tl = 0.0;
    for (std::size_t q = 0; q < parts.size(); ++q) {
        tt += w2[q] * (parts[q].t_mid - tm) * (parts[q].t_mid - tm);
        tl += w2[q] * (parts[q].t_mid - tm) * (std::log(parts[q].amp) - lm);
    }
    const double rate = tl / tt;
    double misfit_chi2 = 0.0;
    for (std::size_t q = 0; q < parts.size(); ++q) {
        const double d = std::log(parts[q].amp) - lm - rate * (parts[q].t_mid - tm);
        misfit_chi2 += w2[q] * d * d;
    }
    if (rate < 0.0 && misfit_chi2 <= 9.2) misfit.kind = MisfitKind::decay;
}

// What a residual holds within zone/T of the frequencies `near` against its noise from ring_near/T
// to ring_far/T beyond their ends (2/T about each of `lines` left out).
struct Excess {
    double ratio = 0.0;
    int count = 0;  // frequencies of the grid near the lines
    double probability = 1.0;
    double noise_power = 0.0;
    double dof = 0.0;  // of the noise power as an estimate
};

// The window of a residual's spectrum that excess_in reads for the lines `near`.
FrequencyRange ring_window(std::span<const double> near, double resolution) {
    const double low = *std::min_element(near.begin(), near.end());
    const double high = *std::max_element(near.begin(), near.end());
    return {std::max(low - ring_far * resolution, resolution), high + ring_far * resolution};
}

// excess_near from the residual's spectrum over ring_window(near), the noise beside taken as
// no less than `floor` (in A^2).
Excess excess_in(const Spectrum& spectrum, std::span<const double> near,
                 std::span<const double> lines, double resolution, double floor) {
    Excess out;
    const double low = *std::min_element(near.begin(), near.end());
    const double high = *std::max_element(near.begin(), near.end());
    // Only the lines within the window and 2/T of it can leave a frequency of it out.
    std::vector<double> inside;
    for (double line : lines) {
        if (line >= low - (ring_far + zone) * resolution &&
            line <= high + (ring_far + zone) * resolution)
            inside.push_back(line);
    }
    double power = 0.0, noise = 0.0;
    int count = 0, noise_count = 0;
    for (std::size_t j = 0; j < spectrum.amplitude.size(); ++j) {
        const double f = spectrum.frequency(j);
        if (f < resolution) continue;
        const double a2 = spectrum.amplitude[j] * spectrum.amplitude[j];
        bool close = false;
        for (double hz : near) close = close || std::abs(f - hz) <= zone * resolution;
        if (close) {
            power += a2;
            ++count;
            continue;
        }
        bool clear = f < low - ring_near * resolution || f > high + ring_near * resolution;
        for (double line : inside) clear = clear && std::abs(f - line) > zone * resolution;
        if (clear) {
            noise += a2;
            ++noise_count;
        }
    }
    if (count < 8 || noise_count < 8 || !(noise > 0.0)) return out;
    out.noise_power = std::max(noise / noise_count, floor);
    out.ratio = power / count / out.noise_power;
    out.count = count;
    // As local_noise's: a quarter of the grid's frequencies independent, two degrees each.
    out.dof = 0.5 * noise_count;
    out.probability = f_tail(out.ratio, 0.5 * count, out.dof);
    return out;
}

// What a misfit holds near its lines as one sine's amplitude: on the grid of a quarter of 1/T
// a sine of amplitude m sums to 4 m^2 in A^2 (Parseval over its lobes), so the excess of A^2
// over the noise, summed, is 4 m^2.
double misfit_amplitude(const Excess& excess) {
    return std::sqrt(std::max(excess.ratio - 1.0, 0.0) * excess.count * excess.noise_power / 4.0);
}

Excess excess_near(std::span<const double> times, std::span<const double> residual,
                   std::span<const double> near, std::span<const double> lines, double resolution,
                   WorkerPool& pool) {
    const FrequencyRange around[] = {ring_window(near, resolution)};
    return excess_in(spectrum_windows(times, residual, around, 4, pool)[0], near, lines, resolution,
                     0.0);
}

// Whether one more steady line near the group (at the best peak of what the model leaves,
// within 1/T of the group's ends) fitted with the group's components, the offset and the
// trend leaves no misfit there: then the group is unresolved lines, and `misfit` says where the
// other line fits.
bool split(const Model& model, std::span<const double> times, std::span<const double> left,
           const Sampling& sampling, std::span<const std::size_t> group,
           std::span<const double> lines, WorkerPool& pool, Misfit& misfit) {
    const std::size_t n = times.size();
    const double resolution = 1.0 / sampling.span;
    // What the other components leave: what the model leaves (`left`) with the group, the
    // offset and the trend put back; those are fitted to it.
    std::vector<double> component(n), target(n);
    for (std::size_t i = 0; i < n; ++i) target[i] = left[i] + model.baseline(times[i]);
    Model sub = model;
    sub.a.clear(), sub.b.clear(), sub.w.clear(), sub.lambda.clear(), sub.in_fit.clear();
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (std::find(group.begin(), group.end(), k) == group.end()) continue;
        sub.a.push_back(model.a[k]), sub.b.push_back(model.b[k]);
        sub.w.push_back(model.w[k]), sub.lambda.push_back(model.lambda[k]);
        sub.in_fit.push_back(1);
        component_values(model, k, times, component);
        for (std::size_t i = 0; i < n; ++i) target[i] += component[i];
    }
    sub.number_parameters();
    std::vector<double> residual(n);
    model_values(sub, times, residual);
    for (std::size_t i = 0; i < n; ++i) residual[i] = target[i] - residual[i];
    const Peak peak =
        best_peak(times, residual, sub.t_mid,
                  {misfit.hz_low - resolution, misfit.hz_high + resolution}, sampling, pool);
    if (peak.hz <= 0.0) return false;
    const SineFit start = fit_sine(times, residual, sub.t_mid, peak.hz);
    sub.a.push_back(start.a), sub.b.push_back(start.b), sub.w.push_back(two_pi * peak.hz);
    sub.lambda.push_back(model.fit_decay ? 1.0 / sampling.span : 0.0);
    sub.in_fit.push_back(1);
    sub.number_parameters();
    std::vector<Eigen::MatrixXd> normal(2);
    Eigen::VectorXd gradient;
    const EvenTimes even = even_times(times, sub.t_mid);
    levenberg_marquardt(sub, times, target, pool, 100, normal, gradient, &even);
    model_values(sub, times, residual);
    for (std::size_t i = 0; i < n; ++i) residual[i] = target[i] - residual[i];
    std::vector<double> near, all(lines.begin(), lines.end());
    for (std::size_t k = 0; k < sub.a.size(); ++k) near.push_back(hz_of(sub, k));
    all.push_back(near.back());
    const double added = near.back();
    // The added line must stay a line of its own, near the group and apart from its components.
    if (added < misfit.hz_low - 2.0 * resolution || added > misfit.hz_high + 2.0 * resolution)
        return false;
    for (std::size_t k = 0; k + 1 < near.size(); ++k)
        if (std::abs(near[k] - added) < 0.2 * resolution) return false;
    if (added < resolution) return false;
    const Excess after = excess_near(times, residual, near, all, resolution, pool);
    if (!(after.probability > misfit_level) || !(after.noise_power > 0.0)) return false;
    // And the added line must be significant as the refinement rates one: its sum of squares
    // against the noise beside the group.
    const std::size_t last = sub.a.size() - 1;
    component_values(sub, last, times, component);
    double energy = 0.0, rss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        energy += component[i] * component[i];
        rss += residual[i] * residual[i];
    }
    const double s2 = rss / static_cast<double>(n - static_cast<std::size_t>(sub.n_parameters));
    const double factor = std::sqrt(after.noise_power * static_cast<double>(n) / (4.0 * s2));
    const double width = effective_width(times, resolution, sampling.nyquist);
    const double fap = line_false_alarm(energy, rss, factor, after.dof, width, static_cast<int>(n),
                                        sub.n_parameters - sub.per_component());
    if (!(fap <= split_level)) return false;
    misfit.kind = MisfitKind::unresolved;
    misfit.hz_other = added;
    return true;
}

// What the rounding of the values leaves is no misfit: a residual within u of 0 at every point
// (u the bound of the model's rounding or of the values' digits) has an amplitude of at most 2u
// at any frequency, so the noise beside a group is taken as no less than (4u)^2.
double rounding_floor(const Model& model, std::span<const double> times,
                      std::span<const double> values) {
    double largest = 0.0;
    for (double v : values) largest = std::max(largest, std::abs(v));
    double u = model.rounding(largest, times.front(), times.back());
    for (double r : value_roundings(values)) u = std::max(u, r);
    return 16.0 * u * u;
}

// What a group's misfit is told from: the model, the points, the residual, its variance and the
// model's lines.
struct GroupSearch {
    const Model& model;
    std::span<const double> times, values;
    const Sampling& sampling;
    std::span<const double> residual;
    double s2;
    std::span<const double> lines;
    WorkerPool& pool;
};

// What the misfit near a group is: unresolved lines where one more line splits it (first, or
// with `drift_first` only where the quarters tell neither a drift nor a changing amplitude),
// otherwise what the group's signal (the residual with the group put back) does over the
// record's quarters (classify).
void diagnose(const GroupSearch& s, std::span<const std::size_t> group, const Excess& excess,
              bool try_split, bool drift_first, Misfit& misfit) {
    if (try_split && !drift_first &&
        split(s.model, s.times, s.residual, s.sampling, group, s.lines, s.pool, misfit))
        return;
    const std::size_t n = s.times.size();
    std::vector<double> target(s.residual.begin(), s.residual.end()), component(n);
    for (std::size_t k : group) {
        component_values(s.model, k, s.times, component);
        for (std::size_t i = 0; i < n; ++i) target[i] += component[i];
    }
    const double sigma =
        std::sqrt(s.s2 * std::max(1.0, excess.noise_power * static_cast<double>(n) / (4.0 * s.s2)));
    classify(s.model, s.times, target, s.sampling, sigma, misfit.hz_low, misfit.hz_high, s.pool,
             misfit);
    if (try_split && drift_first && misfit.kind == MisfitKind::unknown)
        split(s.model, s.times, s.residual, s.sampling, group, s.lines, s.pool, misfit);
}

}  // namespace

std::vector<Misfit> find_misfits(const Model& model, std::span<const double> times,
                                 std::span<const double> values, const Sampling& sampling,
                                 WorkerPool& pool, std::size_t only, bool try_split,
                                 std::vector<double>* misfit_amps, bool drift_first) {
    if (misfit_amps != nullptr) misfit_amps->assign(model.a.size(), std::nan(""));
    std::vector<Misfit> misfits;
    const std::size_t n = times.size();
    if (!(sampling.span > 0.0) || n <= static_cast<std::size_t>(model.n_parameters) + 8)
        return misfits;
    const double resolution = 1.0 / sampling.span;
    std::vector<double> residual(n);
    model_values(model, times, residual);
    double rss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        residual[i] = values[i] - residual[i];
        rss += residual[i] * residual[i];
    }
    const double s2 = rss / static_cast<double>(n - static_cast<std::size_t>(model.n_parameters));
    if (!(s2 > 0.0)) return misfits;
    const double floor = rounding_floor(model, times, values);
    std::vector<double> lines;
    for (std::size_t k = 0; k < model.a.size(); ++k)
        if (model.in_fit[k]) lines.push_back(hz_of(model, k));

    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::vector<double>> nears;
    std::vector<FrequencyRange> windows;
    for (std::vector<std::size_t>& group : groups_of(model, resolution)) {
        if (only < model.a.size() && std::find(group.begin(), group.end(), only) == group.end())
            continue;
        std::vector<double> near;
        near.reserve(group.size());
        for (std::size_t k : group) near.push_back(hz_of(model, k));
        windows.push_back(ring_window(near, resolution));
        nears.push_back(std::move(near));
        groups.push_back(std::move(group));
    }
    // A few groups each by its own window (a least-squares spectrum where the window is narrow,
    // exact at the record's ends), many in one call (one FFT of the whole record, which costs
    // far less than a thousand windows' sums on a long record).
    std::vector<Spectrum> spectra;
    if (windows.size() > many_groups) {
        spectra = spectrum_windows(times, residual, windows, 4, pool);
    } else {
        for (const FrequencyRange& w : windows) {
            const FrequencyRange one[] = {w};
            spectra.push_back(spectrum_windows(times, residual, one, 4, pool)[0]);
        }
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<std::size_t>& group = groups[g];
        const std::vector<double>& near = nears[g];
        const Excess excess = excess_in(spectra[g], near, lines, resolution, floor);
        const double amp = misfit_amplitude(excess);
        if (misfit_amps != nullptr && excess.count > 0)
            for (std::size_t k : group) (*misfit_amps)[k] = amp;
        if (!(excess.probability <= misfit_level)) continue;
        Misfit misfit;
        misfit.amp = amp;
        misfit.components = group;
        misfit.hz_low = near.front(), misfit.hz_high = near.back();
        misfit.span = sampling.span;
        misfit.excess = excess.ratio;
        misfit.probability = excess.probability;
        const GroupSearch search{model, times, values, sampling, residual, s2, lines, pool};
        diagnose(search, group, excess, try_split, drift_first, misfit);
        misfits.push_back(std::move(misfit));
    }
    return misfits;
}

std::string misfit_finding(const Misfit& misfit, const std::string& unit,
                           const Remedies& remedies) {
    char text[300];
    switch (misfit.kind) {
        case MisfitKind::drift:
            std::snprintf(text, sizeof text,
                          "its frequency drifts (%.6g %s in the record's first quarter, %.6g in "
                          "its last); %s",
                          misfit.hz_first, unit.c_str(), misfit.hz_last, remedies.track.c_str());
            break;
        case MisfitKind::decay:
        case MisfitKind::amplitude:
            // How the amplitude changes from the first quarter to the last.
            std::snprintf(text, sizeof text,
                          "its amplitude %s (%.3g in the record's first quarter, %.3g in its "
                          "last)%s%s",
                          misfit.kind == MisfitKind::decay ? "falls" : "varies", misfit.amp_first,
                          misfit.amp_last,
                          misfit.kind == MisfitKind::decay
                              ? " as a decay's does; fit damped modes with "
                              : "",
                          misfit.kind == MisfitKind::decay ? remedies.decay.c_str() : "");
            break;
        case MisfitKind::unresolved:
            std::snprintf(
                text, sizeof text,
                "a second line at %.7g %s fits it, %.2g/T away: lines the record barely "
                "resolves; give each its band",
                misfit.hz_other, unit.c_str(),
                std::abs(misfit.hz_other - 0.5 * (misfit.hz_low + misfit.hz_high)) * misfit.span);
            break;
        case MisfitKind::unknown:
            std::snprintf(text, sizeof text,
                          "what it leaves there is %.3g times the noise beside it, neither a "
                          "drift nor a changing amplitude alone: a line that wanders, or more "
                          "lines than the model has",
                          misfit.excess);
            break;
    }
    return text;
}

std::string misfit_note(const std::string& finding) {
    return "not significant: the model does not hold near it: " + finding;
}

std::string misfit_hint(const Misfit& misfit, const std::string& unit, const Remedies& remedies) {
    char text[120];
    const double hz = 0.5 * (misfit.hz_low + misfit.hz_high);
    if (std::isnan(misfit.adequacy)) {
        std::snprintf(text, sizeof text, "near %.6g %s the model does not hold: ", hz,
                      unit.c_str());
    } else {
        std::snprintf(text, sizeof text,
                      "near %.6g %s the model holds to %.2g %% of the line's amplitude: ", hz,
                      unit.c_str(), 100.0 * misfit.adequacy);
    }
    return text + misfit_finding(misfit, unit, remedies);
}

void judge_adequacy(RefineResult& result, std::span<const double> times,
                    std::span<const double> values, const RefineOptions& options,
                    WorkerPool& pool) {
    if (!result.converged()) return;
    const Sampling sampling = describe_sampling(times);
    std::vector<double> misfit_amps;
    std::vector<double>* amps = options.significance_apart ? &misfit_amps : nullptr;
    // In a track's short windows a misfit is first asked whether the line drifts or its
    // amplitude changes, and only then whether a second line fits it; over a whole record, two
    // lines that beat are two lines first.
    const std::vector<Misfit> misfits =
        find_misfits(result.model, times, values, sampling, pool, static_cast<std::size_t>(-1),
                     true, amps, options.drift_first);
    for (std::size_t k = 0; k < misfit_amps.size(); ++k) {
        RefinedComponent& c = result.components[k];
        if (c.in_fit && c.amp > 0.0) c.adequacy = misfit_amps[k] / c.amp;
    }
    for (const Misfit& misfit : misfits) {
        for (std::size_t k : misfit.components) {
            RefinedComponent& c = result.components[k];
            c.misfit = misfit_finding(misfit, options.frequency_unit, options.remedies);
            if (options.significance_apart && c.adequacy < comparable_misfit) {
                c.notes.push_back(holds_note(c.adequacy, c.misfit));
            } else {
                c.set_insignificant(Significance::model_fails, misfit_note(c.misfit));
            }
        }
    }
}

void judge_channels(ChannelsResult& result, std::span<const ChannelPoints> channels,
                    const RefineOptions& options, WorkerPool& pool) {
    if (!result.converged()) return;
    for (std::size_t c = 0; c < channels.size() && c < result.channels.size(); ++c) {
        judge_adequacy(result.channels[c], channels[c].times, channels[c].values, options, pool);
    }
    for (std::size_t k = 0; k < result.modes.modes.size(); ++k) {
        SharedMode& mode = result.modes.modes[k];
        std::size_t worst = mode.shape.size();
        for (std::size_t c = 0; c < mode.shape.size(); ++c) {
            const RefinedComponent& part = result.channels[c].components[k];
            mode.shape[c].adequacy = part.adequacy;
            if (!mode.shape[c].significant || part.misfit.empty()) continue;
            if (worst == mode.shape.size() || !(part.adequacy <= mode.shape[worst].adequacy))
                worst = c;
        }
        if (worst == mode.shape.size()) continue;
        const RefinedComponent& part = result.channels[worst].components[k];
        const std::string where = "in channel " + std::to_string(worst + 1) + " ";
        mode.notes.push_back(where + (part.adequacy < comparable_misfit
                                          ? holds_note(part.adequacy, part.misfit)
                                          : "the model does not hold near it: " + part.misfit));
    }
}

std::string holds_note(double adequacy, const std::string& finding) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "the model holds to %.2g %% of its amplitude near it: ", 100.0 * adequacy);
    return text + finding;
}

Result<RefineResult> refine_and_judge(std::span<const double> times, std::span<const double> values,
                                      std::span<const StartComponent> start,
                                      std::span<const Band> bands, const RefineOptions& options,
                                      WorkerPool& pool) {
    Result<RefineResult> result = refine_record(times, values, start, bands, options, pool);
    if (result) judge_adequacy(*result, times, values, options, pool);
    return result;
}

}  // namespace wavetrak
