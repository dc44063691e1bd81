#include "refine/solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "refine/levenberg_marquardt.h"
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

// One record's fit as the driver takes it: the model's parameters, its normal equations over
// the points (J^T J from the even grid's closed form where it serves) and the damped solve on
// the column-scaled matrix.
class RecordProblem {
public:
    RecordProblem(Model& model, std::span<const double> times, std::span<const double> values,
                  WorkerPool& pool, std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                  const EvenTimes* even, std::span<const double> scale)
        : model_(model),
          times_(times),
          values_(values),
          scale_(scale),
          pool_(pool),
          normal_(normal),
          gradient_(gradient),
          even_(scale.empty() ? even : nullptr) {
        const int p = model.n_parameters;
        // Every matrix the stripes take, made before the work matrix refers to one of them.
        const auto matrices =
            static_cast<std::size_t>(std::max(2, normal_stripes(times.size(), p)));
        if (normal.size() < matrices) normal.resize(matrices);
        for (auto& m : normal) m.resize(p, p);
        gradient.resize(p);
    }

    int parameters() const { return model_.n_parameters; }
    double degrees_of_freedom() const {
        return static_cast<double>(times_.size()) - model_.n_parameters;
    }

    double form(FitStatistics& stats) {
        auto begin = std::chrono::steady_clock::now();
        stats.closed_normal = even_ != nullptr && closed_form_serves(model_, *even_);
        double sum = 0.0;
        if (stats.closed_normal) {
            sum = accumulate_gradient(model_, times_, values_, pool_, gradient_, scale_);
            closed_normal(model_, *even_, normal_[0]);
        } else {
            sum = accumulate_normal(model_, times_, values_, pool_, normal_, gradient_, scale_);
        }
        stats.normal_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++stats.normal_passes;
        return sum;
    }

    bool try_step(double lambda, double& ssr) {
        const Eigen::VectorXd d = column_scale(normal_[0]);
        scaled_into(normal_[0], d, lambda, work());
        Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> ldlt(work());
        delta_ = ldlt.solve(gradient_.cwiseQuotient(d)).cwiseQuotient(d);
        if (ldlt.info() != Eigen::Success || !delta_.allFinite()) return false;
        model_.keep_in_bounds(delta_);
        Model trial = model_;
        trial.step(delta_);
        ssr = sum_of_squares(trial, times_, values_, pool_, scale_);
        return true;
    }

    bool steps_small(double s2) const {
        for (int i = 0; i < model_.n_parameters; ++i) {
            const double diagonal = normal_[0](i, i);
            if (!(diagonal > 0.0)) continue;
            if (!(std::abs(delta_[i]) < 1e-6 * std::sqrt(s2 / diagonal))) return false;
        }
        return true;
    }

    void accept() { model_.step(delta_); }
    double predicted_drop() { return wavetrak::predicted_drop(normal_[0], gradient_, work()); }

private:
    // The other stripes' shares serve as the damped solve's work matrix.
    Eigen::MatrixXd& work() { return normal_[1]; }

    Model& model_;
    std::span<const double> times_, values_, scale_;
    WorkerPool& pool_;
    std::vector<Eigen::MatrixXd>& normal_;
    Eigen::VectorXd& gradient_;
    const EvenTimes* even_;
    Eigen::VectorXd delta_;
};

}  // namespace

FitStatistics levenberg_marquardt(Model& model, std::span<const double> times,
                                  std::span<const double> values, WorkerPool& pool,
                                  int max_iterations, std::vector<Eigen::MatrixXd>& normal,
                                  Eigen::VectorXd& gradient, const EvenTimes* even,
                                  std::span<const double> scale) {
    RecordProblem problem(model, times, values, pool, normal, gradient, even, scale);
    return run_levenberg_marquardt(problem, max_iterations);
}

}  // namespace wavetrak
