#include "refine/channels_problem.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "refine/linear_solve.h"
#include "refine/normal_equations.h"
#include "refine/scaled_normal.h"

namespace wavetrak {
namespace {

// The step as each channel's model numbers it, a decay stopped at 0.
void apply_step(std::vector<Model>& models, const ChannelLayout& layout, Eigen::VectorXd shared,
                const std::vector<Eigen::VectorXd>& own) {
    const Model& first = models.front();
    for (std::size_t k = 0; k < first.a.size() && first.fit_decay; ++k) {
        if (first.first[k] < 0) continue;
        const int si =
            layout.shared_of[static_cast<std::size_t>(first.first[k] + first.decay_slot())];
        if (first.lambda[k] + shared[si] < 0.0) shared[si] = -first.lambda[k];
    }
    Eigen::VectorXd delta(static_cast<Eigen::Index>(layout.shared_of.size()));
    for (std::size_t c = 0; c < models.size(); ++c) {
        for (std::size_t i = 0; i < layout.shared_of.size(); ++i) {
            const auto row = static_cast<Eigen::Index>(i);
            delta[row] =
                layout.shared_of[i] >= 0 ? shared[layout.shared_of[i]] : own[c][layout.own_of[i]];
        }
        models[c].step(delta);
    }
}

double weighted_squares(std::span<const Model> models, std::span<const ChannelPoints> channels,
                        std::span<const double> weights, WorkerPool& pool) {
    double total = 0.0;
    for (std::size_t c = 0; c < models.size(); ++c) {
        total +=
            weights[c] * sum_of_squares(models[c], channels[c].times, channels[c].values, pool);
    }
    return total;
}

// Whether every step is below 1e-6 of its parameter's deviation's lower bound s / sqrt(N_ii).
bool steps_small(const JointSystem& s, double s2, const Eigen::VectorXd& shared,
                 const std::vector<Eigen::VectorXd>& own) {
    auto small = [s2](double step, double diagonal) {
        return !(diagonal > 0.0) || std::abs(step) < 1e-6 * std::sqrt(s2 / diagonal);
    };
    for (Eigen::Index i = 0; i < shared.size(); ++i) {
        if (!small(shared[i], s.shared(i, i))) return false;
    }
    for (std::size_t c = 0; c < own.size(); ++c) {
        for (Eigen::Index i = 0; i < own[c].size(); ++i) {
            if (!small(own[c][i], s.own[c](i, i))) return false;
        }
    }
    return true;
}

// What a Gauss-Newton step from here would gain, g^T N^-1 g; infinite where it cannot be solved.
double predicted_joint_drop(const JointSystem& s) {
    Eigen::VectorXd shared;
    std::vector<Eigen::VectorXd> own;
    if (!solve_by_blocks(s, singular_share, shared, own))
        return std::numeric_limits<double>::infinity();
    double drop = shared.size() > 0 ? shared.dot(s.shared_gradient) : 0.0;
    for (std::size_t c = 0; c < own.size(); ++c) drop += own[c].dot(s.own_gradient[c]);
    return drop;
}

// The channels' joint fit as the driver takes it: the models' shared and own parameters, the
// weighted normal equations by blocks and their damped solve by blocks.
//
// Projected (variable projection), the damping takes the shared frequencies and decays alone,
// whose step is then that of the normal equations with every channel's own (linear) parameters
// eliminated, and each channel's own are solved for exactly at the new shared values.
class JointProblem {
public:
    JointProblem(std::vector<Model>& models, std::span<const ChannelPoints> channels,
                 std::span<const double> weights, const ChannelLayout& layout, WorkerPool& pool,
                 JointSystem& system, bool project)
        : models_(models),
          channels_(channels),
          weights_(weights),
          layout_(layout),
          pool_(pool),
          system_(system),
          project_(project && layout.n_shared > 0) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            double largest = 0.0;
            for (double v : channels[c].values) largest = std::max(largest, std::abs(v));
            largest_.push_back(largest);
            even_.push_back(even_times(channels[c].times, models[c].t_mid));
        }
    }

    int parameters() const {
        return layout_.n_shared + layout_.n_own * static_cast<int>(models_.size());
    }
    double degrees_of_freedom() const {
        double points = 0.0;
        for (const ChannelPoints& c : channels_) points += static_cast<double>(c.times.size());
        return points - layout_.n_shared -
               static_cast<double>(layout_.n_own) * static_cast<double>(models_.size());
    }

    double form(FitStatistics& stats) {
        auto begin = std::chrono::steady_clock::now();
        stats.closed_normal =
            form_joint_system(models_, channels_, weights_, layout_, pool_, system_, even_);
        stats.normal_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++stats.normal_passes;
        return system_.weighted_ssr;
    }

    bool try_step(double lambda, double& ssr) {
        if (!solve_by_blocks(system_, lambda, shared_, own_, own_lambda(lambda))) return false;
        trial_ = models_;
        apply_step(trial_, layout_, shared_, own_);
        if (project_) {
            for (std::size_t c = 0; c < trial_.size(); ++c) {
                if (!solve_linear(trial_[c], channels_[c].times, channels_[c].values, pool_,
                                  &even_[c], {}, linear_))
                    return false;
                // The step as taken, for the test of small steps.
                parameter_values(trial_[c], after_);
                parameter_values(models_[c], before_);
                for (std::size_t i = 0; i < layout_.own_of.size(); ++i) {
                    const int j = layout_.own_of[i];
                    const auto row = static_cast<Eigen::Index>(i);
                    if (j >= 0) own_[c][j] = after_[row] - before_[row];
                }
            }
        }
        ssr = weighted_squares(trial_, channels_, weights_, pool_);
        return true;
    }

    bool steps_small(double s2) const { return wavetrak::steps_small(system_, s2, shared_, own_); }

    double promised_drop(double lambda) const {
        double promised = wavetrak::promised_drop(shared_, system_.shared_gradient,
                                                  column_scale(system_.shared), lambda);
        for (std::size_t c = 0; c < own_.size(); ++c) {
            promised += wavetrak::promised_drop(own_[c], system_.own_gradient[c],
                                                column_scale(system_.own[c]), own_lambda(lambda));
        }
        return promised;
    }

    // The weighted sum moves by 2 sum_c w_c sum_i r_i e_i for roundings e_i of channel c's
    // values: some 2 sqrt(sum_c w_c^2 u_c^2 ssr_c) for bounds u_c, taken six times.
    double rounding_drop(double) const {
        double sum = 0.0;
        for (std::size_t c = 0; c < models_.size(); ++c) {
            const std::span<const double> t = channels_[c].times;
            if (t.empty()) continue;
            const double u = models_[c].rounding(largest_[c], t.front(), t.back());
            sum += weights_[c] * weights_[c] * u * u * system_.ssr[c];
        }
        return 6.0 * std::sqrt(sum);
    }
    void accept() { models_.swap(trial_); }
    double predicted_drop() { return predicted_joint_drop(system_); }

private:
    double own_lambda(double lambda) const { return project_ ? 0.0 : lambda; }

    std::vector<Model>& models_;
    std::span<const ChannelPoints> channels_;
    std::span<const double> weights_;
    const ChannelLayout& layout_;
    WorkerPool& pool_;
    JointSystem& system_;
    const bool project_;
    std::vector<Model> trial_;
    LinearWork linear_;
    Eigen::VectorXd before_, after_;
    std::vector<double> largest_;  // each channel's largest |value|
    std::vector<EvenTimes> even_;  // each channel's times as an even grid, where they are one
    Eigen::VectorXd shared_;
    std::vector<Eigen::VectorXd> own_;
};

}  // namespace

FitStatistics joint_levenberg_marquardt(std::vector<Model>& models,
                                        std::span<const ChannelPoints> channels,
                                        std::span<const double> weights,
                                        const ChannelLayout& layout, WorkerPool& pool,
                                        int max_iterations, JointSystem& system, bool project) {
    JointProblem problem(models, channels, weights, layout, pool, system, project);
    const FitStatistics stats = run_levenberg_marquardt(problem, max_iterations);
    // The deviations come from J^T J summed over the actual times.
    if (stats.closed_normal) form_joint_system(models, channels, weights, layout, pool, system);
    return stats;
}

}  // namespace wavetrak
