#include "identify/extract.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <numeric>

#include "formats/record.h"
#include "refine/model.h"
#include "refine/notes.h"
#include "refine/phase_walk.h"
#include "refine/record_problem.h"
#include "refine/starts.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/detrend.h"
#include "spectrum/false_alarm.h"
#include "spectrum/local_noise.h"
#include "spectrum/sampling.h"

namespace wavetrak {
namespace {

// Iterations allowed to one step's fit.
constexpr int step_iterations = 100;
// Lines added where the record barely resolves two that were taken for one.
constexpr int max_splits = 8;
// Up to this many parameters every step fits every component.
constexpr int joint_limit = 64;

// The lines found so far: the model of the offset, the trend and every component, with the sum
// of the components at each time kept beside it so that a fit of a few of them costs a pass over
// those few.
struct Lines {
    Model model;
    std::vector<double> sum;  // every component at each time
};

// Each point's weight where the caller gave sigmas: 1 / sigma (the fit's scale) and 1 / sigma^2;
// both empty where the points weigh alike, and `sum` then their count.
struct PointWeights {
    std::vector<double> scale, weight;
    double sum = 0.0;
    bool given() const { return !weight.empty(); }
};

PointWeights weights_of(std::span<const double> sigmas, std::size_t n) {
    PointWeights out;
    out.sum = static_cast<double>(n);
    if (sigmas.empty()) return out;
    out.sum = 0.0;
    out.scale.reserve(n);
    out.weight.reserve(n);
    for (double sigma : sigmas) {
        out.scale.push_back(1.0 / sigma);
        out.weight.push_back(1.0 / (sigma * sigma));
        out.sum += out.weight.back();
    }
    return out;
}

Model baseline_model(const Sampling& sampling, std::span<const double> values,
                     const ExtractOptions& options) {
    Model model;
    model.t_mid = 0.5 * (sampling.t_first + sampling.t_last);
    model.half_span = 0.5 * sampling.span;
    model.t_ref = sampling.t_first;
    model.fit_frequencies = true;
    model.fit_offset = true;
    model.fit_decay = options.decay;
    model.trend.assign(static_cast<std::size_t>(std::clamp(options.trend, 0, 5)), 0.0);
    model.offset = mean_of(values);
    model.number_parameters();
    return model;
}

// The components of `model` listed in `chosen`, with its offset and trend.
Model sub_model(const Model& model, std::span<const std::size_t> chosen) {
    Model sub = model;
    sub.a.clear(), sub.b.clear(), sub.w.clear(), sub.lambda.clear(), sub.in_fit.clear();
    for (std::size_t k : chosen) {
        sub.a.push_back(model.a[k]);
        sub.b.push_back(model.b[k]);
        sub.w.push_back(model.w[k]);
        sub.lambda.push_back(model.lambda[k]);
        sub.in_fit.push_back(1);
    }
    sub.number_parameters();
    return sub;
}

// Fits the offset, the trend and the components in `chosen` by least squares (weighted where the
// weights are given), the others held;
// `lines.sum` follows. Whether the fit converged.
bool fit_some(Lines& lines, std::span<const double> times, std::span<const double> values,
              std::span<const std::size_t> chosen, int iterations, const PointWeights& weights,
              WorkerPool& pool) {
    const std::size_t n = times.size();
    Model sub = sub_model(lines.model, chosen);
    std::vector<double> target(n), component(n);
    for (std::size_t k = 0; k < sub.a.size(); ++k) {
        component_values(sub, k, times, component);
        for (std::size_t i = 0; i < n; ++i) lines.sum[i] -= component[i];
    }
    for (std::size_t i = 0; i < n; ++i) target[i] = values[i] - lines.sum[i];
    std::vector<Eigen::MatrixXd> normal(2);  // grown to the stripes' count
    Eigen::VectorXd gradient;
    const bool converged = levenberg_marquardt(sub, times, target, pool, iterations, normal,
                                               gradient, nullptr, weights.scale)
                               .converged();
    for (std::size_t k = 0; k < sub.a.size(); ++k) {
        component_values(sub, k, times, component);
        for (std::size_t i = 0; i < n; ++i) lines.sum[i] += component[i];
    }
    Model& model = lines.model;
    for (std::size_t j = 0; j < chosen.size(); ++j) {
        const std::size_t k = chosen[j];
        model.a[k] = sub.a[j], model.b[k] = sub.b[j], model.w[k] = sub.w[j];
        model.lambda[k] = sub.lambda[j];
    }
    model.offset = sub.offset;
    model.trend = sub.trend;
    return converged;
}

double hz_of(const Model& model, std::size_t k) { return std::abs(model.w[k]) / two_pi; }

// The components whose lines could pull on component k's: every one while the model has at most
// `joint` parameters (a ring-down's spectrum falls off only as 1 / distance, so its tail reaches
// far), otherwise those within 10/T of it, widened by a few of either's decay widths
// (lambda / pi is a ring-down's half-power width in Hz).
std::vector<std::size_t> near_lines(const Model& model, std::size_t k, double resolution,
                                    int joint) {
    std::vector<std::size_t> near;
    for (std::size_t j = 0; j < model.a.size(); ++j) {
        if (model.n_parameters <= joint) {
            near.push_back(j);
            continue;
        }
        const double reach =
            10.0 * resolution + 3.0 * (model.lambda[j] + model.lambda[k]) / std::numbers::pi;
        if (std::abs(hz_of(model, j) - hz_of(model, k)) <= reach) near.push_back(j);
    }
    return near;
}

// A peak to take next, with the noise near it as the local noise would tell it.
struct Candidate {
    double hz = 0.0;  // 0 where there is none
    double factor = 1.0;
    double dof = 0.0;
};

// The most significant local maximum of the spectrum `s` (oversampled 10 times) from `lowest`
// on that lies 1/T or more from every line taken and every frequency `passed` over, its top by a
// parabola through its neighbours: the one whose power, x = A^2 / `white_power` (4 s^2 / N) in
// units of white noise, stands out most against the noise near it as rated_energy reads it. That
// noise is the mean A^2 within 10/T of it (from 1/T on, clear by 2/T of each line taken, as
// local_noise's window) leaving out where its own leakage could lie above the noise: within
// max(2, sqrt(x) / pi)/T of it (a steady line's side lobes fall as A / (pi T distance)); with
// `record_noise` (damped modes, whose skirts reach farther, or weighted points), and wherever
// fewer than 2 independent frequencies are left, against the record's noise alone. In white
// noise the highest peak; in coloured noise not a peak of a region of high noise.
Candidate most_significant_peak(const Spectrum& s, double lowest, double resolution,
                                std::span<const double> lines, std::span<const double> passed,
                                double white_power, bool record_noise) {
    const std::vector<double>& a = s.amplitude;
    const std::size_t m = a.size();
    Candidate best;
    if (m < 3 || !(s.df > 0.0) || !(white_power > 0.0)) return best;
    // Sums of A^2 and counts of the frequencies clear of the lines, cumulated.
    std::vector<double> power(m + 1, 0.0), count(m + 1, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        const double f = s.frequency(j);
        bool clear = f >= resolution;
        for (double line : lines) clear = clear && std::abs(f - line) > 2.0 * resolution;
        power[j + 1] = power[j] + (clear ? a[j] * a[j] : 0.0);
        count[j + 1] = count[j] + (clear ? 1.0 : 0.0);
    }
    const auto reach = [&](double hz) {
        return static_cast<std::ptrdiff_t>(std::lround(hz / s.df));
    };
    const std::ptrdiff_t outer = reach(10.0 * resolution);
    const auto sum_of = [&](const std::vector<double>& v, std::ptrdiff_t j, std::ptrdiff_t r) {
        const auto lo = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, j - r));
        const auto hi = static_cast<std::size_t>(
            std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(m), j + r + 1));
        return v[hi] - v[lo];
    };
    // A grid frequency is a tenth of an independent one, of two degrees of freedom.
    const double dof_per_bin = 2.0 * s.df / resolution;
    double best_score = 0.0;
    std::size_t best_j = 0;
    for (std::size_t j = 1; j + 1 < m; ++j) {
        const double f = s.frequency(j);
        if (f < lowest || a[j] < a[j - 1] || a[j] < a[j + 1]) continue;
        bool near = false;
        for (double t : lines) near = near || std::abs(f - t) < resolution;
        for (double t : passed) near = near || std::abs(f - t) < resolution;
        if (near) continue;
        const auto jj = static_cast<std::ptrdiff_t>(j);
        const double x = a[j] * a[j] / white_power;
        const std::ptrdiff_t inner =
            reach(std::max(2.0, std::sqrt(x) / std::numbers::pi) * resolution);
        const double n_clear =
            inner < outer ? sum_of(count, jj, outer) - sum_of(count, jj, inner) : 0.0;
        const double local =
            n_clear > 0.0 ? (sum_of(power, jj, outer) - sum_of(power, jj, inner)) / n_clear : 0.0;
        const double dof =
            !record_noise && n_clear * dof_per_bin >= 4.0 ? n_clear * dof_per_bin : 0.0;
        const double factor = dof > 0.0 && local > 0.0 ? std::sqrt(local / white_power) : 1.0;
        const double score = rated_energy(x, 0.5, factor, dof);
        if (score > best_score) {
            best_score = score;
            best_j = j;
            best.factor = factor;
            best.dof = dof;
        }
    }
    if (best_j == 0) return best;
    const double left = a[best_j - 1], middle = a[best_j], right = a[best_j + 1];
    const double curvature = left - 2.0 * middle + right;
    const double shift =
        curvature < 0.0 ? std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5) : 0.0;
    best.hz = s.frequency(best_j) + shift * s.df;
    return best;
}

// Adds a component at `hz` started from a sine fitted to the residual (and, with decays, from
// the decay between the record's halves).
void add_component(Model& model, std::span<const double> times, std::span<const double> residual,
                   double hz, const PointWeights& weights) {
    Model alone;
    alone.t_mid = model.t_mid;
    alone.half_span = model.half_span;
    alone.t_ref = model.t_ref;
    alone.fit_decay = model.fit_decay;
    const SineFit fit = fit_sine(times, residual, model.t_mid, hz, weights.weight);
    alone.a = {fit.a}, alone.b = {fit.b}, alone.w = {two_pi * hz}, alone.lambda = {0.0};
    alone.in_fit = {1};
    alone.offset = 0.0;
    if (model.fit_decay) start_decays(alone, times, residual);
    model.a.push_back(alone.a[0]);
    model.b.push_back(alone.b[0]);
    model.w.push_back(alone.w[0]);
    model.lambda.push_back(alone.lambda[0]);
    model.in_fit.push_back(1);
    model.number_parameters();
}

void residual_of(const Lines& lines, std::span<const double> times, std::span<const double> values,
                 std::vector<double>& residual) {
    for (std::size_t i = 0; i < times.size(); ++i)
        residual[i] = values[i] - lines.model.baseline(times[i]) - lines.sum[i];
}

// The sum of squares of `r` about its mean; with weights, chi^2 about the weighted mean.
double sum_of_squares_about_mean(std::span<const double> r, const PointWeights& weights) {
    double ss = 0.0;
    if (!weights.given()) {
        const double mean = mean_of(r);
        for (double v : r) ss += (v - mean) * (v - mean);
        return ss;
    }
    double mean = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) mean += weights.weight[i] * r[i];
    mean /= weights.sum;
    for (std::size_t i = 0; i < r.size(); ++i)
        ss += weights.weight[i] * (r[i] - mean) * (r[i] - mean);
    return ss;
}

// Whether component k is one the data can hold: no larger than twice the record's largest
// excursion, not below what its resolution and the strongest line's leakage hold (the first
// component sets that), and, with a decay, turning before it dies (a decay below its angular
// frequency: Q above 1/2).
bool plausible(const Model& model, std::size_t k, double excursion,
               std::span<const double> values) {
    const double amp = std::hypot(model.a[k], model.b[k]);
    if (!std::isfinite(amp) || amp > 2.0 * excursion) return false;
    if (amp < amplitude_floor(values, std::hypot(model.a[0], model.b[0]))) return false;
    return !(model.lambda[k] > std::abs(model.w[k]));
}

// How the refinement rates a fitted line: its S/N against the local noise of the residual, and
// its false-alarm probability from its own sum of squares against the residual's, with the
// noise near it.
struct Rating {
    double snr = 0.0;
    double fap = 1.0;
};

// With sigmas, the ratings as the weighted refinement gives them: the noise is the sigmas' times
// sqrt(chi^2 / dof), whose mean amplitude at a frequency is sqrt(pi chi^2 / (dof sum w)) (a
// sine's amplitude deviation sqrt(2 / sum w) times sqrt(pi / 2)), or the residual's weighted
// spectrum's near the line where that is higher; each false-alarm probability is read from the
// line's share of chi^2 with it put back, against that local noise.
std::vector<Rating> rate_weighted(const Model& model, std::span<const std::size_t> which,
                                  std::span<const double> times, std::span<const double> residual,
                                  std::span<const double> centres, std::span<const double> lines,
                                  double width, const PointWeights& weights, WorkerPool& pool) {
    const std::size_t n = times.size();
    double chi2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) chi2 += weights.weight[i] * residual[i] * residual[i];
    const int p = model.n_parameters;
    const double reduced = chi2 / static_cast<double>(n - p);
    const double told = std::sqrt(std::numbers::pi * reduced / weights.sum);
    const std::vector<LocalNoise> noise =
        local_noise(times, residual, centres, lines, pool, weights.weight);
    std::vector<Rating> ratings;
    ratings.reserve(which.size());
    std::vector<double> component(n);
    for (std::size_t i = 0; i < which.size(); ++i) {
        const std::size_t k = which[i];
        const double dof = noise_dof(noise[i]);
        const double level = dof > 0.0 ? std::max(told, noise[i].level) : told;
        Rating rating;
        rating.snr = level > 0.0 ? std::hypot(model.a[k], model.b[k]) / level : 0.0;
        component_values(model, k, times, component);
        double energy = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            energy += weights.weight[j] * component[j] * component[j];
        rating.fap =
            dof > 0.0 ? line_false_alarm(energy, chi2, noise_factor(noise[i], reduced, weights.sum),
                                         dof, width, static_cast<int>(n), p - model.per_component())
                      : line_false_alarm(energy, chi2, 1.0, std::numeric_limits<double>::infinity(),
                                         width, static_cast<int>(n), p - model.per_component());
        ratings.push_back(rating);
    }
    return ratings;
}

// The ratings of the model's components listed in `which`, as the refinement rates them: each
// against the local noise of the residual with the model's lines left out, and the frequencies
// `also` besides (none, for the rating that is reported); with sigmas, rate_weighted.
std::vector<Rating> rate(const Model& model, std::span<const std::size_t> which,
                         std::span<const double> times, std::span<const double> residual,
                         std::span<const double> also, double width, const PointWeights& weights,
                         WorkerPool& pool) {
    const std::size_t n = times.size();
    std::vector<double> centres, lines(also.begin(), also.end());
    for (std::size_t k : which) centres.push_back(hz_of(model, k));
    for (std::size_t j = 0; j < model.a.size(); ++j) lines.push_back(hz_of(model, j));
    if (weights.given())
        return rate_weighted(model, which, times, residual, centres, lines, width, weights, pool);
    const std::vector<LocalNoise> noise = local_noise(times, residual, centres, lines, pool);
    double rss = 0.0;
    for (double r : residual) rss += r * r;
    const int p = model.n_parameters;
    std::vector<Rating> ratings;
    std::vector<double> component(n);
    for (std::size_t i = 0; i < which.size(); ++i) {
        const std::size_t k = which[i];
        Rating rating;
        const double amp = std::hypot(model.a[k], model.b[k]);
        rating.snr = noise[i].count > 0 && noise[i].level > 0.0 ? amp / noise[i].level : 0.0;
        component_values(model, k, times, component);
        double energy = 0.0;
        for (double v : component) energy += v * v;
        const double factor = noise_factor(noise[i], rss / static_cast<double>(n - p), n);
        rating.fap = line_false_alarm(energy, rss, factor, noise_dof(noise[i]), width,
                                      static_cast<int>(n), p - model.per_component());
        ratings.push_back(rating);
    }
    return ratings;
}

// What extract_lines works within.
struct Setting {
    std::span<const double> times, values;
    Sampling sampling;
    const ExtractOptions& options;
    double resolution, lowest, highest, width, excursion;
    const PointWeights& weights;
    WorkerPool& pool;
};

// Adds a component at `hz` started from what the lines leave (`residual`, which then holds the
// new component's values), its values joining `lines.sum`; its index.
std::size_t add_line(const Setting& at, Lines& lines, std::vector<double>& residual, double hz) {
    add_component(lines.model, at.times, residual, hz, at.weights);
    const std::size_t k = lines.model.a.size() - 1;
    component_values(lines.model, k, at.times, residual);
    for (std::size_t i = 0; i < residual.size(); ++i) lines.sum[i] += residual[i];
    return k;
}

// Component k's rating in the model as it stands, `residual` what the model leaves and `also`
// frequencies left out of its noise besides the lines.
Rating rate_one(const Setting& at, const Lines& lines, std::size_t k,
                std::span<const double> residual, std::span<const double> also) {
    const std::size_t which[] = {k};
    return rate(lines.model, which, at.times, residual, also, at.width, at.weights, at.pool)[0];
}

// Whether a rating makes a line significant: a false-alarm probability at most the level and an
// S/N at least the least.
bool significant(const ExtractOptions& options, const Rating& rating) {
    return rating.snr >= options.min_snr && rating.fap <= options.fap_level;
}

// Where one more line near a group leaves no misfit, the record barely resolves two lines that
// the extraction, never taking a peak within 1/T of a line, took for one: each such group is
// split, at most max_splits times, `all` and `converged` following the fits. Whether a split was
// refused (the line it would add is not one to take).
bool split_unresolved(const Setting& at, Lines& lines, std::vector<std::size_t>& all,
                      bool& converged) {
    const ExtractOptions& options = at.options;
    std::vector<double> residual(at.times.size());
    for (int round = 0; round < max_splits; ++round) {
        if (static_cast<int>(lines.model.a.size()) >= options.count) break;
        const std::vector<Misfit> found_now =
            find_misfits(lines.model, at.times, at.values, at.sampling, at.pool);
        const auto it = std::find_if(found_now.begin(), found_now.end(), [](const Misfit& m) {
            return m.kind == MisfitKind::unresolved;
        });
        if (it == found_now.end()) break;
        const Lines before = lines;
        residual_of(lines, at.times, at.values, residual);
        const std::size_t k = add_line(at, lines, residual, it->hz_other);
        all.push_back(k);
        converged =
            fit_some(lines, at.times, at.values, all, options.max_iterations, at.weights, at.pool);
        residual_of(lines, at.times, at.values, residual);
        const Rating rating = rate_one(at, lines, k, residual, {});
        if (!plausible(lines.model, k, at.excursion, at.values) ||
            (options.automatic && !significant(options, rating))) {
            lines = before;
            all.pop_back();
            return true;
        }
    }
    return false;
}

// Whether two misfits' stretches meet within `reach`.
bool overlap(const Misfit& a, const Misfit& b, double reach) {
    return a.hz_low <= b.hz_high + reach && a.hz_high >= b.hz_low - reach;
}

// Keeps one misfit for each stretch of frequencies.
void meet(std::vector<Misfit>& met, const Misfit& m, double reach) {
    for (const Misfit& other : met)
        if (overlap(m, other, reach)) return;
    met.push_back(m);
}

// The frequency of the next peak to try in the spectrum of `residual` (most_significant_peak), 0
// where there is none; `ss` the residual's sum of squares about its mean. With sigmas, the
// weighted spectrum and `ss` chi^2, white noise of the sigmas its unit.
double next_peak(const Setting& at, const Model& model, std::span<const double> residual,
                 std::span<const double> skipped, double ss) {
    const Spectrum spectrum =
        at.weights.given() ? weighted_amplitude_spectrum(at.times, residual, at.weights.weight,
                                                         at.highest, 10, at.pool)
                           : amplitude_spectrum(at.times, residual, at.highest, 10, at.pool);
    std::vector<double> taken;
    taken.reserve(model.a.size());
    for (std::size_t k = 0; k < model.a.size(); ++k) taken.push_back(hz_of(model, k));
    const double s2 =
        ss / static_cast<double>(static_cast<int>(at.times.size()) - model.n_parameters);
    // With sigmas, against the record's noise: on nightly gaps the weighted noise near a peak
    // holds the peak's own daily aliases, and the most significant against it is an alias.
    return most_significant_peak(spectrum, at.lowest, at.resolution, taken, skipped,
                                 4.0 * s2 / at.weights.sum, at.options.decay || at.weights.given())
        .hz;
}

// Tries the next peak of what `lines` leave (`residual`), none of `skipped`: its line fitted and
// kept in `lines` where it is one to take; the misfits met near a line passed over go to `met`
// where it is given.
Tried try_line(const Setting& at, Lines& lines, std::vector<double>& residual,
               std::span<const double> skipped, std::vector<Misfit>* met) {
    const std::span<const double> times = at.times, values = at.values;
    const ExtractOptions& options = at.options;
    const double resolution = at.resolution;
    const int p = lines.model.n_parameters;
    const double ss = sum_of_squares_about_mean(residual, at.weights);
    const double hz = next_peak(at, lines.model, residual, skipped, ss);
    if (hz == 0.0) return {};
    // Against the record's noise a peak that does not stand out is passed over unfitted (the
    // most significant against the noise beside it need not be the highest: a higher one in
    // a region of more noise may still be a line). Against the noise beside it, a strong line
    // not yet taken there would count as noise; the fitted line is rated so, and passed over.
    const double reduction =
        rss_reduction(times, residual, lines.model.t_mid, hz, at.weights.weight);
    const double fap =
        false_alarm_of_share(reduction / ss, at.width, static_cast<int>(times.size()), p);
    if (options.automatic && !(fap <= options.fap_level)) return {Tried::passed_over, hz};

    const Lines before = lines;
    const std::size_t k = add_line(at, lines, residual, hz);
    const std::vector<std::size_t> near = near_lines(lines.model, k, resolution, joint_limit);
    fit_some(lines, times, values, near, step_iterations, at.weights, at.pool);
    residual_of(lines, times, values, residual);

    // Judged with the peaks passed over left out of its noise too: a strong line not yet
    // taken beside it would count as its noise (and it as that line's) until one is taken.
    // What is reported, and kept with `automatic`, is rated at the end as the refinement
    // rates it.
    const Rating rating = rate_one(at, lines, k, residual, skipped);
    bool kept_apart = true;  // the fit did not walk onto a line already taken
    for (std::size_t j = 0; j < k; ++j) {
        kept_apart =
            kept_apart && std::abs(hz_of(lines.model, j) - hz_of(lines.model, k)) >= resolution;
    }
    // A fit that walked below 1/T found a part of a trend, not a line.
    const bool good = kept_apart && hz_of(lines.model, k) >= resolution &&
                      plausible(lines.model, k, at.excursion, values) &&
                      (!options.automatic || significant(options, rating));
    if (good) return {Tried::taken, hz};
    // Passed over for now: a strong line not yet taken beside it counts as its noise until it
    // is taken, so it is tried again after the next line that is taken.
    if (met != nullptr && kept_apart) {
        for (const Misfit& m :
             find_misfits(lines.model, times, values, at.sampling, at.pool, k, false))
            meet(*met, m, 3.0 * resolution);
    }
    lines = before;
    residual_of(lines, times, values, residual);
    return {Tried::passed_over, hz};
}

// Takes lines one at a time into `lines` (see extract_lines); the misfits met near a line
// passed over go to `met` where it is given.
void take_lines(const Setting& at, Lines& lines, std::vector<Misfit>* met) {
    std::vector<double> residual(at.times.size());
    residual_of(lines, at.times, at.values, residual);
    take_in_turn(
        at.options.count, [&] { return static_cast<int>(lines.model.a.size()); },
        [&](std::span<const double> skipped) {
            return try_line(at, lines, residual, skipped, met);
        });
}

// Where the final model does not hold (find_misfits), and each misfit `met` on the way that
// still stands: where the final model has no line near it (within 10/T, where a line's side
// lobes, unfitted then, could have made it). With `automatic`, the lines of a misfit comparable
// to them are marked in `left_out`; a misfit smaller than its lines gets their adequacy (the
// misfit over the strongest of them), and they stay.
std::vector<Misfit> final_misfits(const Setting& at, const Lines& lines,
                                  const std::vector<Misfit>& met, bool split_refused,
                                  std::vector<char>& left_out) {
    const double resolution = at.resolution;
    const Model& model = lines.model;
    std::vector<Misfit> found;
    for (Misfit& m : find_misfits(model, at.times, at.values, at.sampling, at.pool,
                                  static_cast<std::size_t>(-1), !split_refused)) {
        double strongest = 0.0;
        for (std::size_t k : m.components)
            strongest = std::max(strongest, std::hypot(model.a[k], model.b[k]));
        if (strongest > 0.0 && m.amp < comparable_misfit * strongest)
            m.adequacy = m.amp / strongest;
        else if (at.options.automatic)
            for (std::size_t k : m.components) left_out[k] = 1;
        found.push_back(std::move(m));
    }
    for (const Misfit& m : met) {
        bool stands = true;
        for (const Misfit& other : found) stands = stands && !overlap(m, other, 3.0 * resolution);
        for (std::size_t k = 0; k < lines.model.a.size(); ++k) {
            const double hz = hz_of(lines.model, k);
            stands = stands &&
                     !(hz >= m.hz_low - 10.0 * resolution && hz <= m.hz_high + 10.0 * resolution);
        }
        if (stands) found.push_back(m);
    }
    return found;
}

// Fits every line jointly, splits lines taken for one, rates each in the final model and names
// the misfits (see extract_lines): the lines, in the order taken.
std::vector<ExtractedLine> finish(const Setting& at, Lines& lines, const std::vector<Misfit>& met,
                                  ExtractionReport* report) {
    const ExtractOptions& options = at.options;
    std::vector<std::size_t> all(lines.model.a.size());
    std::iota(all.begin(), all.end(), 0);
    bool converged = true;
    if (all.size() > 1) {
        converged =
            fit_some(lines, at.times, at.values, all, options.max_iterations, at.weights, at.pool);
    }
    const bool split_refused = split_unresolved(at, lines, all, converged);
    // Each line rated as the refinement will rate it, in the final model; with `automatic`, one
    // it would not call significant is left out.
    std::vector<double> residual(at.times.size());
    residual_of(lines, at.times, at.values, residual);
    const std::vector<Rating> ratings =
        rate(lines.model, all, at.times, residual, {}, at.width, at.weights, at.pool);
    std::vector<char> left_out(all.size(), 0);
    for (std::size_t k = 0; k < all.size() && options.automatic; ++k)
        left_out[k] = !significant(options, ratings[k]);
    if (report != nullptr || options.automatic) {
        std::vector<Misfit> found = final_misfits(at, lines, met, split_refused, left_out);
        if (report != nullptr) report->misfits = std::move(found);
    }
    if (report != nullptr) report->converged = converged;
    std::vector<ExtractedLine> out;
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (left_out[k]) continue;
        const Model& m = lines.model;
        // a sin(w tau) + b cos(w tau) = A sin(w t - phase), tau = t - t_mid.
        const double phase =
            std::remainder(m.w[k] * m.t_mid - std::atan2(m.b[k], m.a[k]), 2.0 * std::numbers::pi);
        out.push_back({{hz_of(m, k), 0.0},
                       std::hypot(m.a[k], m.b[k]),
                       m.lambda[k],
                       ratings[k].snr,
                       ratings[k].fap,
                       phase});
    }
    return out;
}

}  // namespace

Status searchable_record(std::size_t n, const Sampling& sampling, FrequencyRange range) {
    if (n < 8) {
        return Failure{"lines are sought in 8 points or more: the record has " + std::to_string(n)};
    }
    if (!(sampling.span > 0.0)) return Failure{"the record's times span no time"};
    const double resolution = 1.0 / sampling.span;
    const auto [lowest, highest] = searched_range(range, resolution, sampling.nyquist);
    if (!(highest > lowest)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "no frequency to search: from %.6g (1/T or the lowest asked) to %.6g (the "
                      "Nyquist frequency or the highest asked)",
                      lowest, highest);
        return Failure{text};
    }
    return {};
}

void narrow_bands(std::vector<ExtractedLine>& out, double resolution) {
    std::vector<ExtractedLine*> by_centre;
    for (ExtractedLine& line : out) {
        line.band.half_width = 0.5 * resolution;
        by_centre.push_back(&line);
    }
    std::sort(by_centre.begin(), by_centre.end(),
              [](const ExtractedLine* a, const ExtractedLine* b) {
                  return a->band.centre < b->band.centre;
              });
    for (std::size_t i = 0; i < by_centre.size(); ++i) {
        ExtractedLine& b = *by_centre[i];
        b.band.half_width = std::min(b.band.half_width, 0.9 * b.band.centre);
        if (i + 1 < by_centre.size()) {
            const double room = 0.45 * (by_centre[i + 1]->band.centre - b.band.centre);
            b.band.half_width = std::min(b.band.half_width, room);
            by_centre[i + 1]->band.half_width = std::min(by_centre[i + 1]->band.half_width, room);
        }
    }
}

Result<std::vector<ExtractedLine>> extract_lines(std::span<const double> times,
                                                 std::span<const double> values,
                                                 const ExtractOptions& options, WorkerPool& pool,
                                                 ExtractionReport* report) {
    const std::size_t n = times.size();
    const Sampling sampling = describe_sampling(times);
    if (Status searchable = searchable_record(n, sampling, options.range); !searchable)
        return Failure{searchable.error()};
    if (!options.sigmas.empty() && options.sigmas.size() != n) {
        return Failure{std::to_string(options.sigmas.size()) + " standard deviations for " +
                       std::to_string(n) + " points: one is needed for each point"};
    }
    if (options.count < 1) return std::vector<ExtractedLine>{};
    const double resolution = 1.0 / sampling.span;
    const auto [lowest, highest] = searched_range(options.range, resolution, sampling.nyquist);
    double excursion = 0.0;
    const double mean = mean_of(values);
    for (double v : values) excursion = std::max(excursion, std::abs(v - mean));
    const PointWeights weights = weights_of(options.sigmas, n);
    const Setting at{times,      values,  sampling, options,
                     resolution, lowest,  highest,  effective_width(times, lowest, highest),
                     excursion,  weights, pool};

    Lines lines{baseline_model(sampling, values, options), std::vector<double>(n, 0.0)};
    fit_some(lines, times, values, {}, step_iterations, weights, pool);
    // Misfits met on the way (near a line passed over).
    std::vector<Misfit> met;
    take_lines(at, lines, report != nullptr ? &met : nullptr);
    std::vector<ExtractedLine> out = finish(at, lines, met, report);
    narrow_bands(out, resolution);
    return out;
}

std::string side_line_hint(std::span<const ExtractedLine> lines, double span,
                           const std::string& unit, const Remedies& remedies) {
    int beside = 0;
    std::string example;
    for (const ExtractedLine& line : lines) {
        for (const ExtractedLine& other : lines) {
            if (other.amplitude <= line.amplitude ||
                !(std::abs(other.band.centre - line.band.centre) < 3.0 / span))
                continue;
            if (beside++ == 0) {
                char text[120];
                std::snprintf(text, sizeof text, "%.7g %s beside %.7g %s", line.band.centre,
                              unit.c_str(), other.band.centre, unit.c_str());
                example = text;
            }
            break;
        }
    }
    if (beside == 0) return {};
    return std::to_string(beside) + (beside == 1 ? " line lies" : " lines lie") +
           " within 3/T of a stronger one (" + example +
           "): in a model of steady tones the skirt of a ring-down (or of a line whose frequency "
           "wanders) is lines; " +
           remedies.decay + " extracts damped modes";
}

}  // namespace wavetrak
