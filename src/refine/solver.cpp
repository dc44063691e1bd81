#include "refine/solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "refine/normal_equations.h"

namespace wavetrak {

Eigen::VectorXd column_scale(const Eigen::MatrixXd& normal) {
    Eigen::VectorXd d = normal.diagonal().cwiseSqrt();
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        if (!(d[i] > 0.0) || !std::isfinite(d[i])) d[i] = 1.0;
    }
    return d;
}

void scaled_into(const Eigen::MatrixXd& normal, const Eigen::VectorXd& d, double lambda,
                 Eigen::MatrixXd& work) {
    const Eigen::Index p = normal.rows();
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index i = j; i < p; ++i) work(i, j) = normal(i, j) / (d[i] * d[j]);
        work(j, j) += lambda;
    }
}

namespace {

// The damped step from the model that lowers the sum of squares below `ssr`, raising `lambda`
// tenfold until one does (up to 1e12). False when none does.
bool damped_step(const Model& model, std::span<const double> times, std::span<const double> values,
                 WorkerPool& pool, const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient,
                 double ssr, double& lambda, Eigen::MatrixXd& work, Eigen::VectorXd& delta,
                 double& new_ssr) {
    const Eigen::VectorXd d = column_scale(normal);
    for (; lambda <= 1e12; lambda *= 10.0) {
        scaled_into(normal, d, lambda, work);
        Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> ldlt(work);
        delta = ldlt.solve(gradient.cwiseQuotient(d)).cwiseQuotient(d);
        if (ldlt.info() != Eigen::Success || !delta.allFinite()) continue;
        model.keep_in_bounds(delta);
        Model trial = model;
        trial.step(delta);
        new_ssr = sum_of_squares(trial, times, values, pool);
        if (new_ssr < ssr) return true;
    }
    return false;
}

// How far a Gauss-Newton step from here would lower the sum of squares, g^T N^-1 g: what is left
// to gain where the model is close to linear. Infinite where the normal matrix cannot be solved.
double predicted_drop(const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient,
                      Eigen::MatrixXd& work) {
    const Eigen::VectorXd d = column_scale(normal);
    scaled_into(normal, d, singular_share, work);
    Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> ldlt(work);
    const Eigen::VectorXd g = gradient.cwiseQuotient(d);
    const Eigen::VectorXd x = ldlt.solve(g);
    const double drop = g.dot(x);
    return ldlt.info() == Eigen::Success && std::isfinite(drop)
               ? drop
               : std::numeric_limits<double>::infinity();
}

// The normal equations at the model, J^T J from the closed form where it serves, timed and
// counted in `result`; returns the sum of squares.
double normal_pass(const Model& model, std::span<const double> times,
                   std::span<const double> values, WorkerPool& pool,
                   std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                   const EvenTimes* even, Solution& result) {
    auto begin = std::chrono::steady_clock::now();
    result.closed_normal = even != nullptr && closed_form_serves(model, *even);
    double sum = 0.0;
    if (result.closed_normal) {
        sum = accumulate_gradient(model, times, values, pool, gradient);
        closed_normal(model, *even, normal[0]);
    } else {
        sum = accumulate_normal(model, times, values, pool, normal, gradient);
    }
    result.normal_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++result.normal_passes;
    return sum;
}

}  // namespace

Solution levenberg_marquardt(Model& model, std::span<const double> times,
                             std::span<const double> values, WorkerPool& pool, int max_iterations,
                             std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                             const EvenTimes* even) {
    const int p = model.n_parameters;
    // Every matrix the stripes take, made before `work` refers to one of them.
    const auto matrices = static_cast<std::size_t>(std::max(2, normal_stripes(times.size(), p)));
    if (normal.size() < matrices) normal.resize(matrices);
    for (auto& m : normal) m.resize(p, p);
    Eigen::MatrixXd& work = normal[1];
    gradient.resize(p);
    Solution result;
    auto timed_accumulate = [&] {
        return normal_pass(model, times, values, pool, normal, gradient, even, result);
    };
    double ssr = timed_accumulate();
    const double dof = static_cast<double>(times.size()) - p;
    double lambda = 1e-6;
    result.reason = "the iteration limit was reached";
    for (int iteration = 1; iteration <= max_iterations && p > 0; ++iteration) {
        result.iterations = iteration;
        if (!std::isfinite(ssr)) {
            result.reason = "the sum of squares is not a finite number";
            break;
        }
        if (ssr == 0.0) {
            result.converged = true;
            result.reason = "the model fits exactly";
            break;
        }
        Eigen::VectorXd delta;
        double new_ssr = 0.0;
        if (!damped_step(model, times, values, pool, normal[0], gradient, ssr, lambda, work, delta,
                         new_ssr)) {
            // No step, however short, lowers the sum: the model sits at its minimum.
            result.converged = true;
            result.reason = "no step lowers the sum of squares";
            break;
        }
        lambda = std::max(lambda * 0.1, 1e-12);
        // Each step against a lower bound of its parameter's standard deviation, s / sqrt(N_ii).
        bool small_steps = true;
        double s2 = new_ssr / dof;
        for (int i = 0; i < p && small_steps; ++i) {
            double sd_floor = std::sqrt(s2 / normal[0](i, i));
            small_steps = std::abs(delta[i]) < 1e-6 * sd_floor || !(normal[0](i, i) > 0.0);
        }
        const double drop = ssr - new_ssr;
        double relative = drop / ssr;
        model.step(delta);
        ssr = timed_accumulate();
        if (relative < 1e-12) {
            result.converged = true;
            result.reason = "the sum of squares changed by less than 1e-12 of itself";
            break;
        }
        if (small_steps) {
            result.converged = true;
            result.reason = "every step was below 1e-6 of its standard deviation";
            break;
        }
        // Where the fit crawls along a valley the steps stay large against their deviations
        // though nothing worth a test is left to gain: a drop below 1e-3 of the noise variance
        // changes no deviation or test by a visible amount.
        if (drop < 1e-3 * s2 && predicted_drop(normal[0], gradient, work) < 1e-3 * s2) {
            result.converged = true;
            result.reason = "the sum of squares can fall by less than 1e-3 of the noise variance";
            break;
        }
    }
    if (p == 0) {
        result.converged = true;
        result.reason = "there is nothing to fit";
    }
    result.ssr = ssr;
    return result;
}

}  // namespace wavetrak
