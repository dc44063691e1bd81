#pragma once

#include <cmath>
#include <concepts>
#include <string_view>

namespace wavetrak {

// Why a fit stopped. Every stop but `not_finite` and `iteration_limit` is a converged fit.
enum class FitStop {
    nothing_to_fit,
    exact,
    no_step_lowers,
    sum_settled,
    steps_small,
    drop_below_noise,
    at_rounding,
    not_finite,
    iteration_limit,
};

constexpr bool converged(FitStop stop) {
    return stop != FitStop::not_finite && stop != FitStop::iteration_limit;
}

// The stop in words, as the refinement's tables and notes print it.
constexpr std::string_view stop_reason(FitStop stop) {
    switch (stop) {
        case FitStop::nothing_to_fit:
            return "there is nothing to fit";
        case FitStop::exact:
            return "the model fits exactly";
        case FitStop::no_step_lowers:
            return "no step lowers the sum of squares";
        case FitStop::sum_settled:
            return "the sum of squares changed by less than 1e-12 of itself";
        case FitStop::steps_small:
            return "every step was below 1e-6 of its standard deviation";
        case FitStop::drop_below_noise:
            return "the sum of squares can fall by less than 1e-3 of the noise variance";
        case FitStop::at_rounding:
            return "the sum of squares can fall by no more than the rounding of the model's "
                   "values moves it";
        case FitStop::not_finite:
            return "the sum of squares is not a finite number";
        case FitStop::iteration_limit:
            return "the iteration limit was reached";
    }
    return {};
}

// How a fit went: its passes over the points, its iterations and why it stopped.
struct FitStatistics {
    int normal_passes = 0;
    double normal_seconds = 0.0;
    int iterations = 0;
    FitStop stop = FitStop::iteration_limit;
    double ssr = 0.0;            // the sum of squares at the solution (weighted where the fit is)
    bool closed_normal = false;  // the normal matrix is the even grid's closed form

    bool converged() const { return wavetrak::converged(stop); }
};

// What the driver needs of a least-squares problem: its normal equations and their damped
// solve; the damping, the stops and their reasons are the driver's.
//   parameters()           the parameters fitted
//   degrees_of_freedom()   the points less the parameters
//   form(stats)            the normal equations at the parameters as they stand, counted in
//                          stats; returns the sum of squares
//   try_step(lambda, ssr)  solves the system damped by lambda (on its scaled, unit diagonal) and
//                          gives the sum of squares after that step, kept for accept(); false
//                          where it cannot be solved
//   promised_drop(lambda)  what that step would gain were the model linear: for the solved step
//                          d of (N + lambda D^2) d = g, 2 d^T g - d^T N d = d^T g + lambda |D d|^2
//   rounding_drop(ssr)     how far the sum of squares moves by the rounding of the model's
//                          values alone (some units in the last place of each value, growing
//                          with each component's cycles from the middle): a smaller drop is not
//                          told from rounding
//   steps_small(s2)        every part of that step below 1e-6 of its parameter's deviation's
//                          lower bound s / sqrt(N_ii)
//   accept()               takes that step
//   predicted_drop()       g^T N^-1 g at the equations formed last: what a Gauss-Newton step
//                          would gain, infinite where the system cannot be solved
template <class P>
concept LeastSquaresProblem = requires(P& problem, const P& formed, FitStatistics& stats,
                                       double lambda, double& ssr) {
    { formed.parameters() } -> std::convertible_to<int>;
    { formed.degrees_of_freedom() } -> std::convertible_to<double>;
    { problem.form(stats) } -> std::convertible_to<double>;
    { problem.try_step(lambda, ssr) } -> std::convertible_to<bool>;
    { formed.promised_drop(lambda) } -> std::convertible_to<double>;
    { formed.rounding_drop(ssr) } -> std::convertible_to<double>;
    { formed.steps_small(lambda) } -> std::convertible_to<bool>;
    problem.accept();
    { problem.predicted_drop() } -> std::convertible_to<double>;
};

// The damping's factor after a step that lowered the sum of squares by `gain` times what it
// promised (Nielsen 1999): down by up to 3 where the model held, up where it did not.
inline double damping_factor(double gain) {
    if (!std::isfinite(gain)) return 1.0;
    const double x = 2.0 * gain - 1.0;
    return std::fmax(1.0 / 3.0, 1.0 - x * x * x);
}

// Levenberg-Marquardt from the parameters as they stand, for at most `max_iterations`; on
// return the normal equations are formed at the solution. The damping follows the gain of each
// step against its promise (damping_factor); a step that does not lower the sum of squares
// raises it by a factor that doubles with each such step.
template <LeastSquaresProblem Problem>
FitStatistics run_levenberg_marquardt(Problem& problem, int max_iterations) {
    FitStatistics stats;
    double ssr = problem.form(stats);
    if (problem.parameters() == 0) {
        stats.stop = FitStop::nothing_to_fit;
        stats.ssr = ssr;
        return stats;
    }
    const double dof = problem.degrees_of_freedom();
    double lambda = 1e-6;
    stats.stop = FitStop::iteration_limit;
    for (int iteration = 1; iteration <= max_iterations; ++iteration) {
        stats.iterations = iteration;
        if (!std::isfinite(ssr)) {
            stats.stop = FitStop::not_finite;
            break;
        }
        if (ssr == 0.0) {
            stats.stop = FitStop::exact;
            break;
        }
        // The step that lowers the sum of squares, the damping raised until one does.
        double new_ssr = 0.0;
        bool lowered = false;
        for (double raise = 2.0; lambda <= 1e12; lambda *= raise, raise *= 2.0) {
            lowered = problem.try_step(lambda, new_ssr) && new_ssr < ssr;
            if (lowered) break;
        }
        if (!lowered) {
            // No step, however short, lowers the sum: the model sits at its minimum.
            stats.stop = FitStop::no_step_lowers;
            break;
        }
        const double s2 = new_ssr / dof;
        const bool small_steps = problem.steps_small(s2);
        const double drop = ssr - new_ssr;
        const double relative = drop / ssr;
        const double promised = problem.promised_drop(lambda);
        lambda = std::fmax(lambda * damping_factor(drop / promised), 1e-12);
        const double rounding = problem.rounding_drop(ssr);
        problem.accept();
        ssr = problem.form(stats);
        if (relative < 1e-12) {
            stats.stop = FitStop::sum_settled;
            break;
        }
        if (small_steps) {
            stats.stop = FitStop::steps_small;
            break;
        }
        // Where the fit crawls along a valley the steps stay large against their deviations
        // though nothing worth a test is left to gain: a drop below 1e-3 of the noise variance
        // changes no deviation or test by a visible amount.
        const double left = problem.predicted_drop();
        if (drop < 1e-3 * s2 && left < 1e-3 * s2) {
            stats.stop = FitStop::drop_below_noise;
            break;
        }
        // Where the residual is the rounding of the model's values (an exact model of exact
        // values), every test above measures rounding against rounding: a step that gains no
        // more than rounding moves the sum, with no more left to gain, ends the fit.
        if (drop <= rounding && left <= rounding) {
            stats.stop = FitStop::at_rounding;
            break;
        }
    }
    stats.ssr = ssr;
    return stats;
}

}  // namespace wavetrak
