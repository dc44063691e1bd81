#include "refine/record_refine.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <optional>

#include "formats/sigma_file.h"
#include "refine/covariance.h"
#include "refine/even_normal.h"
#include "refine/linear_solve.h"
#include "refine/model.h"
#include "refine/normal_equations.h"
#include "refine/notes.h"
#include "refine/record_harmonics.h"
#include "refine/record_peaks.h"
#include "refine/record_problem.h"
#include "refine/scaled_normal.h"
#include "refine/starts.h"
#include "spectrum/detrend.h"
#include "spectrum/sampling.h"

namespace wavetrak {
namespace {

void add_solution(const FitStatistics& solution, RefineResult& result) {
    result.iterations += solution.iterations;
    result.normal_passes += solution.normal_passes;
    result.normal_seconds += solution.normal_seconds;
}

// What the fits share: the normal equations' matrices (grown to the stripes' count) and
// gradient, and the record's even grid where it has one.
// gradient, the record's even grid where it has one, and each point's 1 / sigma where sigmas
// are given.
struct NormalWork {
    std::vector<Eigen::MatrixXd> normal = std::vector<Eigen::MatrixXd>(2);
    Eigen::VectorXd gradient;
    EvenTimes even;
    std::vector<double> scale;
    Eigen::MatrixXd tied;  // the tied normal equations of a harmonic series
    Eigen::VectorXd tied_gradient;
    bool project = false;
    LinearWork linear;

    FitStatistics fit(Model& model, std::span<const double> times, std::span<const double> values,
                      WorkerPool& pool, int budget) {
        return levenberg_marquardt(model, times, values, pool, budget, normal, gradient, &even,
                                   scale, project);
    }
};

// The parameters the fit moves: a harmonic series' frequencies count once.
int free_parameters(const Model& model) {
    const ParameterTie tie = tie_of(model);
    return tie.empty() ? model.n_parameters : tie.n_reduced;
}

// Each point's 1 / sigma, unless a sigma is not a positive number.
Result<std::vector<double>> scales_of(std::span<const double> sigmas, std::size_t n) {
    if (sigmas.size() != n) {
        return Failure{std::to_string(sigmas.size()) + " standard deviations for " +
                       std::to_string(n) + " points: one is needed for each point"};
    }
    if (const std::size_t i = first_unusable_sigma(sigmas); i < n) {
        return Failure{"point " + std::to_string(i + 1) + "'s standard deviation is " +
                       std::to_string(sigmas[i]) + ": each must be a positive number"};
    }
    std::vector<double> scale(n);
    for (std::size_t i = 0; i < n; ++i) scale[i] = 1.0 / sigmas[i];
    return scale;
}

// The joint fit, then rounds of moving components to their band's best peak and fitting again.
FitStatistics fit_with_best_peaks(Model& model, std::span<const double> times,
                                  std::span<const double> values, std::span<const Band> bands,
                                  const Sampling& sampling, const RefineOptions& options,
                                  int budget, WorkerPool& pool, NormalWork& work,
                                  RefineResult& result) {
    FitStatistics solution = work.fit(model, times, values, pool, budget);
    add_solution(solution, result);
    const double dof = static_cast<double>(times.size()) - model.n_parameters;
    // The peak scan weighs the points alike: so does its threshold.
    const double ssr =
        work.scale.empty() ? solution.ssr : sum_of_squares(model, times, values, pool);
    for (int round = 1; round <= options.max_peak_rounds; ++round) {
        // The limit is one for the whole refinement: no round starts without an iteration left
        // to fit what it moves.
        if (budget - solution.iterations < 1) break;
        if (move_to_best_peaks(model, times, values, bands, sampling, 9.0 * ssr / dof,
                               options.frequency_unit, pool, result.components) == 0) {
            break;
        }
        result.peak_rounds = round;
        result.peak_rounds_out = round == options.max_peak_rounds;
        budget -= solution.iterations;
        solution = work.fit(model, times, values, pool, budget);
        add_solution(solution, result);
    }
    return solution;
}

// With sigmas, each noise factor says how far the scatter departs from them: sqrt(chi^2 / dof).
void set_weighted_noise_factors(RefineResult& result) {
    const double factor =
        std::sqrt(result.chi2 / static_cast<double>(result.n_points - result.n_parameters));
    for (RefinedComponent& c : result.components) {
        if (c.in_fit) c.noise_factor = factor;
    }
    if (result.has_offset) result.offset_noise_factor = factor;
}

// A harmonic's frequency is n times the fundamental's, and so is its deviation. A stiff
// string's partial moves with the fundamental and the stiffness: its deviation is the white
// one of that pair's (the covariance's), taken by the fundamental's noise factor, as are
// f0's and B's.
void hold_harmonic_deviations(const Model& model, const Covariance& covariance,
                              RefineResult& result) {
    const RefinedComponent* fundamental = nullptr;
    for (const RefinedComponent& c : result.components) {
        if (c.harmonic == 1) fundamental = &c;
    }
    if (fundamental == nullptr || !fundamental->in_fit) return;
    if (!model.stiff) {
        for (RefinedComponent& c : result.components) {
            if (c.harmonic > 1 && c.in_fit) c.freq_hz_sd = c.harmonic * fundamental->freq_hz_sd;
        }
        return;
    }
    const double factor =
        std::isfinite(fundamental->noise_factor) ? fundamental->noise_factor : 1.0;
    for (RefinedComponent& c : result.components) {
        if (c.harmonic > 1 && c.in_fit && std::isfinite(c.noise_factor) && c.noise_factor > 0.0)
            c.freq_hz_sd *= factor / c.noise_factor;
    }
    // f0 = w_1 / sqrt(1 + B) / 2 pi, its deviation by its derivatives in w_1 and B.
    const Eigen::Matrix2d& v = covariance.stiffness();
    const double b = model.stiffness;
    const double w1 = model.w[static_cast<std::size_t>(model.fundamental())];
    const Eigen::Vector2d g(1.0 / std::sqrt(1.0 + b), -0.5 * w1 / std::pow(1.0 + b, 1.5));
    result.stiffness = b;
    result.stiffness_sd = factor * std::sqrt(v(1, 1));
    result.stiff_f0_hz = w1 / std::sqrt(1.0 + b) / two_pi;
    result.stiff_f0_hz_sd = factor * std::sqrt(g.dot(v * g)) / two_pi;
}

// The deviations, ratings and notes of the fit at its solution.
void rate_solution(const Model& model, std::span<const double> times,
                   std::span<const double> values, std::span<const StartComponent> start,
                   std::span<const Band> bands, const Sampling& sampling,
                   const RefineOptions& options, const FitStatistics& solution, NormalWork& work,
                   WorkerPool& pool, RefineResult& result) {
    const std::size_t n = times.size();
    const int p = free_parameters(model);
    // The deviations come from J^T J summed over the actual times.
    if (solution.closed_normal)
        accumulate_normal(model, times, values, pool, work.normal, work.gradient);
    result.stop = solution.stop;
    const bool weighted = !work.scale.empty();
    const double ssr = weighted ? sum_of_squares(model, times, values, pool) : solution.ssr;
    result.rms_after = std::sqrt(ssr / static_cast<double>(n));

    // With sigmas the deviations are theirs as they stand; without, from the scatter.
    const double s2 = ssr / (static_cast<double>(n) - p);
    const ParameterTie tie = tie_of(model);
    if (!tie.empty()) tie_normal(tie, work.normal[0], work.gradient, work.tied, work.tied_gradient);
    const Covariance covariance =
        tie.empty() ? Covariance(model, work.normal[0], work.normal[1], weighted ? 1.0 : s2)
                    : Covariance(model, work.tied, tie, weighted ? 1.0 : s2);
    set_refined_values(model, covariance, start, bands, result);
    if (weighted) result.chi2 = solution.ssr;
    const NoiseEstimate noise = weighted ? weighted_noise(model, times, values, work.scale,
                                                          sampling, result.chi2, result, pool)
                                         : estimate_noise(model, times, values, sampling, s2, pool);
    add_noise_and_notes(noise, bands, sampling, options, result);
    if (weighted) set_weighted_noise_factors(result);
    if (!tie.empty()) hold_harmonic_deviations(model, covariance, result);
    add_alias_notes(model, times, values, sampling, s2, options.frequency_unit, pool, result);
}

}  // namespace

namespace {

// The model's harmonic series (none where `harmonic` is empty), a stiff string's from the
// stiffness given.
void set_series(std::span<const int> harmonic, bool stiff, double stiffness, Model& model,
                RefineResult& result) {
    model.harmonic.assign(harmonic.begin(), harmonic.end());
    if (stiff && !harmonic.empty()) {
        model.stiff = true;
        model.stiffness = stiffness;
    }
    model.hold_harmonics();
    for (std::size_t k = 0; k < harmonic.size(); ++k) result.components[k].harmonic = harmonic[k];
}

// The refinement of `start`, whose components are the terms of a harmonic series where
// `harmonic` says so (n for the n-th term, 0 for the rest; empty: no series).
Result<RefineResult> refine_components(std::span<const double> times,
                                       std::span<const double> values,
                                       std::span<const StartComponent> start,
                                       std::span<const Band> bands, std::span<const int> harmonic,
                                       double stiffness_start, const RefineOptions& options,
                                       WorkerPool& pool) {
    const std::size_t n = times.size();
    const std::size_t n_components = start.size();
    RefineResult result;
    result.n_points = static_cast<int>(n);
    result.components.resize(n_components);

    const Sampling sampling = describe_sampling(times);
    if (n < 2 || !(sampling.span > 0.0))
        return Failure{"the signal needs at least 2 points at increasing times"};
    result.span = sampling.span;
    result.t_mid = 0.5 * (sampling.t_first + sampling.t_last);
    result.half_span = 0.5 * sampling.span;
    result.rms_before = misfit_rms(times, values, start);

    if (options.trend < 0 || options.trend > 5 || (options.trend > 0 && !options.offset))
        return Failure{"a trend is of degree 0 to 5, and goes with the offset"};
    // Phases (and decaying amplitudes) at the epoch; with decays, the record's start by default.
    result.epoch = options.has_epoch ? options.epoch : options.decay ? sampling.t_first : 0.0;
    Model model = empty_model(values, n_components, sampling, result.epoch, options);
    start_components(model, times, values, start, bands, sampling, options.frequency_unit, pool,
                     result.components);
    set_series(harmonic, options.stiff, stiffness_start, model, result);

    model.fit_decay = options.decay;
    model.number_parameters();
    const int p = free_parameters(model);
    result.n_parameters = p;
    if (static_cast<std::size_t>(p) >= n) {
        return Failure{std::to_string(n) + " points cannot determine " + std::to_string(p) +
                       " parameters with uncertainties: more points than parameters are needed"};
    }

    // First the amplitudes, phases and offset at the search's frequencies: a linear problem,
    // solved in a step or two. A weak component's amplitude and phase from the search can be
    // far off, and all parameters at once from there may walk to another peak. Then all.
    NormalWork work;
    if (!options.sigmas.empty()) {
        Result<std::vector<double>> scale = scales_of(options.sigmas, n);
        if (!scale) return Failure{scale.error()};
        work.scale = *std::move(scale);
    }
    work.even = even_times(times, model.t_mid);
    work.project = options.project;
    int budget = options.max_iterations;
    if (model.fit_frequencies || model.fit_decay) {
        const bool fit_frequencies = model.fit_frequencies, fit_decay = model.fit_decay;
        // Decays the start knows shape the envelopes from the first: held, not fitted, here.
        const std::size_t known = fit_decay ? take_known_decays(model, start) : 0;
        model.hold_decay = known > 0;
        model.fit_frequencies = model.fit_decay = false;
        model.number_parameters();
        // The problem is linear: with projection, one exact solve.
        FitStatistics linear;
        if (options.project &&
            solve_linear(model, times, values, pool, &work.even, work.scale, work.linear)) {
            linear.iterations = 1;
            linear.normal_passes = 1;
        } else {
            linear = work.fit(model, times, values, pool, budget);
        }
        budget -= linear.iterations;
        add_solution(linear, result);
        model.fit_frequencies = fit_frequencies;
        model.fit_decay = fit_decay;
        model.hold_decay = false;
        if (fit_decay && known < n_components) start_decays(model, times, values, start);
        model.number_parameters();
    }
    const FitStatistics solution = fit_with_best_peaks(model, times, values, bands, sampling,
                                                       options, budget, pool, work, result);
    rate_solution(model, times, values, start, bands, sampling, options, solution, work, pool,
                  result);
    result.model = std::move(model);
    return result;
}

}  // namespace

Result<RefineResult> refine_record(std::span<const double> times, std::span<const double> values,
                                   std::span<const StartComponent> start,
                                   std::span<const Band> bands, const RefineOptions& options,
                                   WorkerPool& pool) {
    if (options.harmonics == 0) {
        if (options.stiff)
            return Failure{"a stiff string's partials are a harmonic series: give its terms"};
        return refine_components(times, values, start, bands, {}, 0.0, options, pool);
    }
    if (options.harmonics < 2 || options.harmonics > max_harmonics)
        return Failure{"a harmonic series has 2 to " + std::to_string(max_harmonics) + " terms"};
    if (start.empty())
        return Failure{"a harmonic series is built on the first component: there is none"};
    if (options.stiff && options.hold_frequencies)
        return Failure{
            "a stiff string's stiffness is fitted with its frequencies: not with them held"};
    if (times.size() < 2 || !(times.back() > times.front()))
        return Failure{"the signal needs at least 2 points at increasing times"};
    const std::optional<double> stiffness =
        options.stiff ? std::optional<double>(stiffness_of(start, options.harmonics))
                      : std::nullopt;
    const HarmonicSeries series =
        harmonic_series(times, values, start, bands, options.harmonics, stiffness);
    // A band scan moves one component at a time: it would part a harmonic from its series.
    RefineOptions tied = options;
    tied.max_peak_rounds = 0;
    Result<RefineResult> result =
        refine_components(times, values, series.start, series.bands, series.harmonic,
                          stiffness.value_or(0.0), tied, pool);
    if (result) result->rms_before = misfit_rms(times, values, start);
    return result;
}

}  // namespace wavetrak
