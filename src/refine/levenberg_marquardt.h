#pragma once

#include <cmath>
#include <string>

namespace wavetrak {

// How a fit went: its passes over the points, its iterations and why it stopped.
struct FitStatistics {
    int normal_passes = 0;
    double normal_seconds = 0.0;
    int iterations = 0;
    bool converged = false;
    std::string stop_reason;
    double ssr = 0.0;            // the sum of squares at the solution (weighted where the fit is)
    bool closed_normal = false;  // the normal matrix is the even grid's closed form
};

// Levenberg-Marquardt over a problem that supplies its normal equations and their damped solve;
// the damping, the stops and their messages are this driver's. A Problem has
//   int parameters() const;                  the parameters fitted
//   double degrees_of_freedom() const;       the points less the parameters
//   double form(FitStatistics&);             the normal equations at the parameters as they
//                                            stand, counted; returns the sum of squares
//   bool try_step(double lambda, double&);   solves the system damped by lambda (on its scaled,
//                                            unit diagonal) and gives the sum of squares after
//                                            that step, kept for accept(); false where it
//                                            cannot be solved
//   bool steps_small(double s2) const;       every part of that step below 1e-6 of its
//                                            parameter's deviation's lower bound s / sqrt(N_ii)
//   void accept();                           takes that step
//   double predicted_drop();                 g^T N^-1 g at the equations formed last: what a
//                                            Gauss-Newton step would gain, infinite where the
//                                            system cannot be solved
// From the parameters as they stand, for at most `max_iterations`; on return the normal
// equations are formed at the solution.
template <class Problem>
FitStatistics run_levenberg_marquardt(Problem& problem, int max_iterations) {
    FitStatistics stats;
    double ssr = problem.form(stats);
    if (problem.parameters() == 0) {
        stats.converged = true;
        stats.stop_reason = "there is nothing to fit";
        stats.ssr = ssr;
        return stats;
    }
    const double dof = problem.degrees_of_freedom();
    double lambda = 1e-6;
    stats.stop_reason = "the iteration limit was reached";
    for (int iteration = 1; iteration <= max_iterations; ++iteration) {
        stats.iterations = iteration;
        if (!std::isfinite(ssr)) {
            stats.stop_reason = "the sum of squares is not a finite number";
            break;
        }
        if (ssr == 0.0) {
            stats.converged = true;
            stats.stop_reason = "the model fits exactly";
            break;
        }
        // The step that lowers the sum of squares, the damping raised tenfold until one does.
        double new_ssr = 0.0;
        bool lowered = false;
        for (; lambda <= 1e12; lambda *= 10.0) {
            lowered = problem.try_step(lambda, new_ssr) && new_ssr < ssr;
            if (lowered) break;
        }
        if (!lowered) {
            // No step, however short, lowers the sum: the model sits at its minimum.
            stats.converged = true;
            stats.stop_reason = "no step lowers the sum of squares";
            break;
        }
        lambda = std::fmax(lambda * 0.1, 1e-12);
        const double s2 = new_ssr / dof;
        const bool small_steps = problem.steps_small(s2);
        const double drop = ssr - new_ssr;
        const double relative = drop / ssr;
        problem.accept();
        ssr = problem.form(stats);
        if (relative < 1e-12) {
            stats.converged = true;
            stats.stop_reason = "the sum of squares changed by less than 1e-12 of itself";
            break;
        }
        if (small_steps) {
            stats.converged = true;
            stats.stop_reason = "every step was below 1e-6 of its standard deviation";
            break;
        }
        // Where the fit crawls along a valley the steps stay large against their deviations
        // though nothing worth a test is left to gain: a drop below 1e-3 of the noise variance
        // changes no deviation or test by a visible amount.
        if (drop < 1e-3 * s2 && problem.predicted_drop() < 1e-3 * s2) {
            stats.converged = true;
            stats.stop_reason =
                "the sum of squares can fall by less than 1e-3 of the noise variance";
            break;
        }
    }
    stats.ssr = ssr;
    return stats;
}

}  // namespace wavetrak
