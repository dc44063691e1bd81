#include "refine/record_problem.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "refine/levenberg_marquardt.h"
#include "refine/linear_solve.h"
#include "refine/normal_equations.h"
#include "refine/scaled_normal.h"

namespace wavetrak {

namespace {

// One record's fit as the driver takes it: the model's parameters, its normal equations over
// the points (J^T J from the even grid's closed form where it serves) and the damped solve on
// the column-scaled matrix.
//
// Projected (variable projection, Golub and Pereyra), the amplitudes, the offset and the trend
// are not stepped: the damped step moves the frequencies and decays alone (the damping on their
// rows only, so their step is that of the normal equations with the linear parameters
// eliminated), and the linear parameters are then solved for exactly at the new frequencies and
// decays (solve_linear). The steps' Jacobian is Kaufman's, the sum of squares the projected one;
// the normal equations, and with them the deviations, are the full problem's.
class RecordProblem {
public:
    RecordProblem(Model& model, std::span<const double> times, std::span<const double> values,
                  WorkerPool& pool, std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                  const EvenTimes* even, std::span<const double> scale, bool project)
        : model_(model),
          times_(times),
          values_(values),
          scale_(scale),
          pool_(pool),
          normal_(normal),
          gradient_(gradient),
          even_(scale.empty() ? even : nullptr),
          tie_(tie_of(model)) {
        const int p = model.n_parameters;
        // Every matrix the stripes take, made before the work matrix refers to one of them.
        const auto matrices =
            static_cast<std::size_t>(std::max(2, normal_stripes(times.size(), p)));
        if (normal.size() < matrices) normal.resize(matrices);
        for (auto& m : normal) m.resize(p, p);
        gradient.resize(p);
        if (!tie_.empty()) tied_work_.resize(tie_.n_reduced, tie_.n_reduced);
        for (double v : values) largest_ = std::max(largest_, std::abs(v));
        for (double s : scale) largest_scale_ = std::max(largest_scale_, s);
        if (scale.empty()) largest_scale_ = 1.0;
        if (project && tie_.empty() && (model.fit_frequencies || model.fit_decay)) {
            // Which rows the damping takes: the frequencies' and the decays'.
            damped_.setZero(p);
            for (std::size_t k = 0; k < model.a.size(); ++k) {
                if (model.first[k] < 0) continue;
                if (model.fit_frequencies) damped_[model.first[k] + model.frequency_slot()] = 1.0;
                if (model.fit_decay) damped_[model.first[k] + model.decay_slot()] = 1.0;
            }
        }
    }

    int parameters() const { return tie_.empty() ? model_.n_parameters : tie_.n_reduced; }
    double degrees_of_freedom() const { return static_cast<double>(times_.size()) - parameters(); }

    double form(FitStatistics& stats) {
        auto begin = std::chrono::steady_clock::now();
        const double sum = form_normal(model_, times_, values_, pool_, even_, normal_, gradient_,
                                       scale_, &stats.closed_normal);
        if (!tie_.empty()) {
            // A stiff string's factors move with its fundamental and stiffness.
            if (model_.stiff) tie_ = tie_of(model_);
            tie_normal(tie_, normal_[0], gradient_, tied_normal_, tied_gradient_);
        }
        stats.normal_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++stats.normal_passes;
        return sum;
    }

    bool try_step(double lambda, double& ssr) {
        d_ = column_scale(matrix());
        if (projected()) {
            scaled_into(matrix(), d_, 0.0, work());
            work().diagonal() += lambda * damped_;
        } else {
            scaled_into(matrix(), d_, lambda, work());
        }
        Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> ldlt(work());
        step_ = ldlt.solve(vector().cwiseQuotient(d_)).cwiseQuotient(d_);
        if (ldlt.info() != Eigen::Success || !step_.allFinite()) return false;
        delta_ = step_;
        if (!tie_.empty()) {
            delta_.resize(model_.n_parameters);
            for (std::size_t i = 0; i < tie_.reduced.size(); ++i)
                delta_[static_cast<Eigen::Index>(i)] = tie_.factor[i] * step_[tie_.reduced[i]];
            if (tie_.stiffness_column >= 0) {
                for (std::size_t i = 0; i < tie_.reduced.size(); ++i)
                    delta_[static_cast<Eigen::Index>(i)] +=
                        tie_.stiffness_factor[i] * step_[tie_.stiffness_column];
            }
        }
        model_.keep_in_bounds(delta_);
        trial_ = model_;
        if (tie_.stiffness_column >= 0) trial_.stiffness += step_[tie_.stiffness_column];
        trial_.step(delta_);
        // A stiffness at which some partial's stretch is not a real number is no step.
        if (trial_.stiff && !std::all_of(trial_.w.begin(), trial_.w.end(),
                                         [](double w) { return std::isfinite(w); }))
            return false;
        if (projected()) {
            if (!solve_linear(trial_, times_, values_, pool_, even_, scale_, linear_)) return false;
            // The step as taken, for the test of small steps.
            parameter_values(trial_, delta_);
            parameter_values(model_, values_now_);
            delta_ -= values_now_;
        }
        ssr = sum_of_squares(trial_, times_, values_, pool_, scale_);
        return true;
    }

    bool steps_small(double s2) const {
        for (int i = 0; i < parameters(); ++i) {
            const double diagonal = matrix()(i, i);
            if (!(diagonal > 0.0)) continue;
            const double step = tie_.empty() ? delta_[i] : step_[i];  // delta_: within bounds
            if (!(std::abs(step) < 1e-6 * std::sqrt(s2 / diagonal))) return false;
        }
        return true;
    }

    double promised_drop(double lambda) const {
        if (projected())
            return wavetrak::promised_drop(step_, vector(), d_.cwiseProduct(damped_), lambda);
        return wavetrak::promised_drop(step_, vector(), d_, lambda);
    }

    // The sum of squares moves by 2 sum s_i^2 r_i e_i for roundings e_i of the values: some
    // 2 u max(s) sqrt(ssr) for a bound u, taken six times.
    double rounding_drop(double ssr) const {
        const std::size_t n = times_.size();
        const double u = model_.rounding(largest_, times_[0], times_[n - 1]);
        return 6.0 * u * largest_scale_ * std::sqrt(ssr);
    }

    void accept() { std::swap(model_, trial_); }
    double predicted_drop() { return wavetrak::predicted_drop(matrix(), vector(), work()); }

private:
    bool projected() const { return damped_.size() > 0; }

    // The other stripes' shares serve as the damped solve's work matrix (a matrix of its own
    // for the tied equations).
    Eigen::MatrixXd& work() { return tie_.empty() ? normal_[1] : tied_work_; }
    const Eigen::MatrixXd& matrix() const { return tie_.empty() ? normal_[0] : tied_normal_; }
    const Eigen::VectorXd& vector() const { return tie_.empty() ? gradient_ : tied_gradient_; }

    Model& model_;
    std::span<const double> times_, values_, scale_;
    WorkerPool& pool_;
    std::vector<Eigen::MatrixXd>& normal_;
    Eigen::VectorXd& gradient_;
    const EvenTimes* even_;
    ParameterTie tie_;
    Eigen::MatrixXd tied_normal_, tied_work_;
    Eigen::VectorXd tied_gradient_;
    Eigen::VectorXd step_, delta_;  // in the solve's parameters; in the model's
    Eigen::VectorXd d_;             // the column scale of the last solve
    Eigen::VectorXd damped_;        // 1 on the rows the damping takes, projected; else empty
    Model trial_;                   // the model after the last step tried
    LinearWork linear_;
    Eigen::VectorXd values_now_;
    double largest_ = 0.0;        // the largest |value|
    double largest_scale_ = 0.0;  // the largest 1 / sigma, 1 without sigmas
};

}  // namespace

FitStatistics levenberg_marquardt(Model& model, std::span<const double> times,
                                  std::span<const double> values, WorkerPool& pool,
                                  int max_iterations, std::vector<Eigen::MatrixXd>& normal,
                                  Eigen::VectorXd& gradient, const EvenTimes* even,
                                  std::span<const double> scale, bool project) {
    RecordProblem problem(model, times, values, pool, normal, gradient, even, scale, project);
    return run_levenberg_marquardt(problem, max_iterations);
}

}  // namespace wavetrak
