/*
 * Fits channels that share frequencies and decays without forming the full matrix of all their
 * parameters. The layout sorts a model's parameters into shared and own, each channel's normal
 * equations are added into blocks by it, and `eliminate` reduces the blocks to a system in the
 * shared parameters alone, on which both the damped step and the covariance rest. JointProblem
 * hands these pieces to the Levenberg-Marquardt driver and keeps the last step and its trial
 * models between calls, so a successful try_step has to precede steps_small and accept.
 */
#include "refine/channel_solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "refine/levenberg_marquardt.h"
#include "refine/normal_equations.h"
#include "refine/solver.h"

namespace wavetrak {

// With frequencies fitted, no decays, components starting at 0 and 3 and seven parameters in all,
// shared_of is -1 -1 0 -1 -1 1 -1 and own_of is 0 1 -1 2 3 -1 4.
ChannelLayout channel_layout(const Model& model) {
    ChannelLayout layout;
    const auto p = static_cast<std::size_t>(model.n_parameters);
    layout.shared_of.assign(p, -1);
    layout.own_of.assign(p, -1);
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        // A negative start marks a component without parameters in the fit.
        if (model.first[k] < 0) continue;
        const auto q = static_cast<std::size_t>(model.first[k]);
        if (model.fit_frequencies) layout.shared_of[q + 2] = layout.n_shared++;
        if (model.fit_decay) {
            layout.shared_of[q + static_cast<std::size_t>(model.decay_slot())] = layout.n_shared++;
        }
    }
    // Whatever has no shared place gets an own one, so exactly one of the two entries is -1 for
    // each parameter; add_channel and apply_step index by that rule.
    for (std::size_t i = 0; i < p; ++i) {
        if (layout.shared_of[i] < 0) layout.own_of[i] = layout.n_own++;
    }
    return layout;
}

namespace {

// Adds weight times a channel's J^T J (lower triangle) and J^T r to the system's blocks.
void add_channel(const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient, double weight,
                 const ChannelLayout& layout, std::size_t c, JointSystem& system) {
    const auto p = static_cast<int>(layout.shared_of.size());
    Eigen::MatrixXd& own = system.own[c];
    Eigen::MatrixXd& between = system.between[c];
    own.setZero(layout.n_own, layout.n_own);
    between.setZero(layout.n_shared, layout.n_own);
    system.own_gradient[c].resize(layout.n_own);
    for (int i = 0; i < p; ++i) {
        const int si = layout.shared_of[static_cast<std::size_t>(i)];
        const int oi = layout.own_of[static_cast<std::size_t>(i)];
        // Shared entries are summed over the channels and must be zeroed before the first; own
        // entries are assigned, since no other channel touches them.
        if (si >= 0) system.shared_gradient[si] += weight * gradient[i];
        if (oi >= 0) system.own_gradient[c][oi] = weight * gradient[i];
        for (int j = 0; j <= i; ++j) {
            const int sj = layout.shared_of[static_cast<std::size_t>(j)];
            const int oj = layout.own_of[static_cast<std::size_t>(j)];
            const double v = weight * normal(i, j);
            if (si >= 0 && sj >= 0) {
                system.shared(si, sj) += v;
                // The mirror entry is added off the diagonal only; on it, this would count the
                // value twice.
                if (si != sj) system.shared(sj, si) += v;
            } else if (si >= 0) {
                // Only the lower triangle is read, so a shared and an own parameter may meet in
                // either order. This branch and the next put both cases into B_c with the shared
                // index as row.
                between(si, oj) = v;
            } else if (sj >= 0) {
                between(sj, oi) = v;
            } else {
                own(oi, oj) = own(oj, oi) = v;
            }
        }
    }
}

// The system scaled to a unit diagonal, lambda added to it, with each channel's own block
// eliminated: what the shared parameters' solve needs and what takes the channels' parts back.
struct Elimination {
    Eigen::VectorXd shared_scale;
    std::vector<Eigen::VectorXd> own_scale;
    Eigen::MatrixXd schur;                                 // A - sum B_c D_c^-1 B_c^T
    std::vector<Eigen::MatrixXd> between;                  // B_c, scaled
    std::vector<Eigen::LDLT<Eigen::MatrixXd>> own_factor;  // of D_c
    std::vector<Eigen::MatrixXd> eliminated;               // D_c^-1 B_c^T
    std::vector<Eigen::MatrixXd> own_inverse;              // D_c^-1, when asked for
    // Covers the channels' own blocks only, and stays infinite where they have no parameters;
    // JointCovariance lowers it by the Schur complement's pivots.
    double smallest_pivot = std::numeric_limits<double>::infinity();
    bool factored = true;
};

// Each channel's rows B_c^T x + D_c y_c = g_c give y_c = D_c^-1 (g_c - B_c^T x); put into the
// shared rows, they leave the Schur complement acting on x alone. With unit diagonals, one shared
// parameter and one own parameter coupled by 0.5 in each of two channels, it is 1 - 0.25 - 0.25 =
// 0.5 at lambda 0.
Elimination eliminate(const JointSystem& s, double lambda, bool inverses) {
    Elimination e;
    const std::size_t channels = s.own.size();
    e.shared_scale = column_scale(s.shared);
    const Eigen::VectorXd& ds = e.shared_scale;
    e.schur = s.shared.cwiseQuotient(ds * ds.transpose());
    // Added after the scaling, so the damping is relative to each parameter's own diagonal
    // whatever its units. The own blocks below get the same lambda, which makes this the damped
    // full system.
    e.schur.diagonal().array() += lambda;
    e.own_scale.resize(channels);
    e.between.resize(channels);
    e.own_factor.resize(channels);
    e.eliminated.resize(channels);
    if (inverses) e.own_inverse.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        const Eigen::VectorXd& dl = e.own_scale[c] = column_scale(s.own[c]);
        Eigen::MatrixXd own = s.own[c].cwiseQuotient(dl * dl.transpose());
        own.diagonal().array() += lambda;
        const Eigen::MatrixXd& between = e.between[c] =
            s.between[c].cwiseQuotient(ds * dl.transpose());
        const Eigen::LDLT<Eigen::MatrixXd>& factor = e.own_factor[c].compute(own);
        // Only noted here: the loop goes on, and the callers have to look at `factored` before
        // using the result.
        if (factor.info() != Eigen::Success) e.factored = false;
        // An empty block has no smallest coefficient to ask Eigen for.
        if (own.rows() > 0)
            e.smallest_pivot = std::min(e.smallest_pivot, factor.vectorD().minCoeff());
        e.eliminated[c] = factor.solve(between.transpose());
        if (inverses) {
            e.own_inverse[c] = factor.solve(Eigen::MatrixXd::Identity(own.rows(), own.cols()));
        }
        e.schur.noalias() -= between * e.eliminated[c];
    }
    return e;
}

// The solution of the damped system by blocks, unscaled; false where it cannot be factored.
bool solve_by_blocks(const JointSystem& s, double lambda, Eigen::VectorXd& shared,
                     std::vector<Eigen::VectorXd>& own) {
    const Elimination e = eliminate(s, lambda, false);
    const std::size_t channels = s.own.size();
    Eigen::VectorXd rhs = s.shared_gradient.cwiseQuotient(e.shared_scale);
    std::vector<Eigen::VectorXd> own_rhs(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // D_c^-1 g_c, the channel's solution were the shared step zero; its effect is then taken
        // off the shared right side. With one channel, unit diagonals, coupling 0.5 and both
        // gradients 1, the right side becomes 0.5 and the complement 0.75, so the shared step is
        // 2/3.
        own_rhs[c] = e.own_factor[c].solve(s.own_gradient[c].cwiseQuotient(e.own_scale[c]));
        rhs.noalias() -= e.between[c] * own_rhs[c];
    }
    const Eigen::LDLT<Eigen::MatrixXd> factor(e.schur);
    shared = e.schur.rows() > 0 ? Eigen::VectorXd(factor.solve(rhs)) : Eigen::VectorXd();
    own.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        own[c] = own_rhs[c];
        // Needs the shared step still scaled, which is why `shared` is unscaled only after this
        // loop. In the example above the own step is 1 - 0.5 * 2/3 = 2/3.
        if (shared.size() > 0) own[c].noalias() -= e.eliminated[c] * shared;
        own[c] = own[c].cwiseQuotient(e.own_scale[c]);
    }
    if (shared.size() > 0) shared = shared.cwiseQuotient(e.shared_scale);
    // A factorization can report success and still yield infinite or NaN values, so the steps
    // themselves are checked. The outputs are written even when the answer is false.
    bool finite = e.factored && shared.allFinite();
    for (const Eigen::VectorXd& x : own) finite = finite && x.allFinite();
    return finite && (e.schur.rows() == 0 || factor.info() == Eigen::Success);
}

// The step as each channel's model numbers it, a decay stopped at 0.
void apply_step(std::vector<Model>& models, const ChannelLayout& layout, Eigen::VectorXd shared,
                const std::vector<Eigen::VectorXd>& own) {
    // The shared values are equal in all channels, so the first model's decays stand for every
    // one.
    const Model& first = models.front();
    for (std::size_t k = 0; k < first.a.size() && first.fit_decay; ++k) {
        if (first.first[k] < 0) continue;
        const int si =
            layout.shared_of[static_cast<std::size_t>(first.first[k] + first.decay_slot())];
        // A decay of 0.02 with a step of -0.05 is given a step of -0.02 and lands on 0. The cut is
        // made before the step is spread over the models, so that the channels keep one common
        // value.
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

// The cost of trial models without their normal equations. It has to use the weights the system
// was formed with, or it could not be compared with weighted_ssr.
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
    // 1 / N_ii never exceeds the diagonal of N^-1, hence a lower bound. With s2 = 1 and N_ii = 1e4
    // the bound is 0.01 and the step must be below 1e-8. A parameter with a zero diagonal has no
    // such scale and does not hold up convergence.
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
    // The slight damping makes the gain a close approximation rather than exact. Infinity is
    // returned on failure because 0 would say that nothing is left to gain.
    if (!solve_by_blocks(s, singular_share, shared, own))
        return std::numeric_limits<double>::infinity();
    double drop = shared.size() > 0 ? shared.dot(s.shared_gradient) : 0.0;
    for (std::size_t c = 0; c < own.size(); ++c) drop += own[c].dot(s.own_gradient[c]);
    return drop;
}

// The channels' joint fit as the driver takes it: the models' shared and own parameters, the
// weighted normal equations by blocks and their damped solve by blocks.
class JointProblem {
public:
    // Everything but the spans is held by reference, and the spans do not own their data, so all
    // of it must outlive the problem. The models and the system are the caller's and are changed
    // in place.
    JointProblem(std::vector<Model>& models, std::span<const ChannelPoints> channels,
                 std::span<const double> weights, const ChannelLayout& layout, WorkerPool& pool,
                 JointSystem& system)
        : models_(models),
          channels_(channels),
          weights_(weights),
          layout_(layout),
          pool_(pool),
          system_(system) {}

    int parameters() const {
        // Shared parameters count once: 2 shared and 5 own in 3 channels make 17, not 21.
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
        form_joint_system(models_, channels_, weights_, layout_, pool_, system_);
        stats.normal_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++stats.normal_passes;
        return system_.weighted_ssr;
    }

    bool try_step(double lambda, double& ssr) {
        if (!solve_by_blocks(system_, lambda, shared_, own_)) return false;
        // The step is applied to a copy, so a refused one leaves the current models untouched and
        // another lambda can be tried on the same system.
        trial_ = models_;
        apply_step(trial_, layout_, shared_, own_);
        ssr = weighted_squares(trial_, channels_, weights_, pool_);
        return true;
    }

    // Qualified because the member's name hides the free function's.
    bool steps_small(double s2) const { return wavetrak::steps_small(system_, s2, shared_, own_); }
    // The old models go into trial_, to be overwritten by the next try_step. The system still
    // belongs to them until form is called again.
    void accept() { models_.swap(trial_); }
    double predicted_drop() { return predicted_joint_drop(system_); }

private:
    std::vector<Model>& models_;
    std::span<const ChannelPoints> channels_;
    std::span<const double> weights_;
    const ChannelLayout& layout_;
    WorkerPool& pool_;
    JointSystem& system_;
    std::vector<Model> trial_;
    Eigen::VectorXd shared_;
    std::vector<Eigen::VectorXd> own_;
};

}  // namespace

void form_joint_system(std::span<const Model> models, std::span<const ChannelPoints> channels,
                       std::span<const double> weights, const ChannelLayout& layout,
                       WorkerPool& pool, JointSystem& system) {
    const std::size_t n_channels = models.size();
    // add_channel sums into these two, so what an earlier pass left must be cleared.
    system.shared.setZero(layout.n_shared, layout.n_shared);
    system.shared_gradient.setZero(layout.n_shared);
    system.between.resize(n_channels);
    system.own.resize(n_channels);
    system.own_gradient.resize(n_channels);
    system.ssr.assign(n_channels, 0.0);
    system.weighted_ssr = 0.0;
    std::vector<Eigen::MatrixXd> normal;
    Eigen::VectorXd gradient;
    for (std::size_t c = 0; c < n_channels; ++c) {
        // `normal` and `gradient` are reused for each channel, so add_channel must take them over
        // before the next pass. They come unweighted; the weight enters there and in the line
        // below.
        system.ssr[c] = accumulate_normal(models[c], channels[c].times, channels[c].values, pool,
                                          normal, gradient);
        system.weighted_ssr += weights[c] * system.ssr[c];
        add_channel(normal[0], gradient, weights[c], layout, c, system);
    }
}

FitStatistics joint_levenberg_marquardt(std::vector<Model>& models,
                                        std::span<const ChannelPoints> channels,
                                        std::span<const double> weights,
                                        const ChannelLayout& layout, WorkerPool& pool,
                                        int max_iterations, JointSystem& system) {
    // The weights stay fixed throughout the iterations, which keeps the sums of squares of
    // successive steps comparable.
    JointProblem problem(models, channels, weights, layout, pool, system);
    return run_levenberg_marquardt(problem, max_iterations);
}

JointCovariance::JointCovariance(const JointSystem& system, double s2) : s2_(s2) {
    // Without damping, since a lambda on the diagonal would make the deviations too small.
    Elimination e = eliminate(system, 0.0, true);
    const Eigen::LDLT<Eigen::MatrixXd> factor(e.schur);
    if (e.schur.rows() > 0) {
        e.smallest_pivot = std::min(e.smallest_pivot, factor.vectorD().minCoeff());
        shared_inverse_ = factor.solve(Eigen::MatrixXd::Identity(e.schur.rows(), e.schur.cols()));
    } else {
        shared_inverse_.resize(0, 0);
    }
    // The pivots are those of blocks scaled to a unit diagonal, so one threshold suits parameters
    // of any units. Two parameters of one block correlated by 0.9 leave a pivot of 1 - 0.81 =
    // 0.19, which falls to 0 as they become indistinguishable. The blocks are kept in either case,
    // so `determined` is to be asked first.
    determined_ = e.factored && e.smallest_pivot > singular_share &&
                  (e.schur.rows() == 0 || factor.info() == Eigen::Success);
    shared_scale_ = std::move(e.shared_scale);
    own_scale_ = std::move(e.own_scale);
    eliminated_ = std::move(e.eliminated);
    own_inverse_ = std::move(e.own_inverse);
}

Eigen::MatrixXd JointCovariance::shared() const {
    // An element of the inverse is divided by both parameters' scales to undo the scaling of the
    // matrix.
    return s2_ * shared_inverse_.cwiseQuotient(shared_scale_ * shared_scale_.transpose());
}

Eigen::MatrixXd JointCovariance::own_shared(std::size_t c) const {
    // The off-diagonal block of a partitioned inverse, -D_c^-1 B_c^T S^-1 with S the Schur
    // complement. For unit diagonals and a coupling of 0.5, S is 0.75 and this is -0.5 / 0.75 =
    // -2/3.
    const Eigen::MatrixXd m = -(eliminated_[c] * shared_inverse_);
    return s2_ * m.cwiseQuotient(own_scale_[c] * shared_scale_.transpose());
}

Eigen::MatrixXd JointCovariance::own_own(std::size_t c, std::size_t r) const {
    // Own parameters of different channels are correlated only through the shared ones, which this
    // product carries. D_c^-1 joins it only within one channel: in the same example 0.25 / 0.75 +
    // 1 = 4/3.
    Eigen::MatrixXd m = eliminated_[c] * shared_inverse_ * eliminated_[r].transpose();
    if (c == r) m += own_inverse_[c];
    return s2_ * m.cwiseQuotient(own_scale_[c] * own_scale_[r].transpose());
}

Eigen::MatrixXd JointCovariance::own(std::size_t c) const { return own_own(c, c); }

}  // namespace wavetrak
