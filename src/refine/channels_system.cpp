/*
 * Builds and solves the weighted least-squares step for several channels that share some
 * parameters while each keeps the rest to itself. channel_layout splits a model's parameters into
 * the two groups, and form_joint_system uses that split to sort each channel's normal equations
 * into blocks. Own parameters of different channels never meet in a product, so eliminate can
 * remove them channel by channel, leaving a small system in the shared ones. solve_by_blocks
 * solves that system, then substitutes back into each channel.
 */
#include "refine/channels_system.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "refine/normal_equations.h"
#include "refine/scaled_normal.h"

namespace wavetrak {

// One layout serves all channels, so their models must number their parameters alike. With four
// parameters, one component starting at 0 and only its frequency fitted, shared_of is {-1, -1, 0,
// -1} and own_of is {0, 1, -1, 2}.
ChannelLayout channel_layout(const Model& model) {
    ChannelLayout layout;
    const auto p = static_cast<std::size_t>(model.n_parameters);
    layout.shared_of.assign(p, -1);
    layout.own_of.assign(p, -1);
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        // A negative first marks a component without parameters in the fit; used as an index it
        // would wrap to a huge value.
        if (model.first[k] < 0) continue;
        const auto q = static_cast<std::size_t>(model.first[k]);
        if (model.fit_frequencies) layout.shared_of[q + 2] = layout.n_shared++;
        if (model.fit_decay) {
            layout.shared_of[q + static_cast<std::size_t>(model.decay_slot())] = layout.n_shared++;
        }
    }
    // Must run after the loop above, since whatever it left unshared becomes the channel's own.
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
        // Shared entries add up over the channels, while own entries are assigned, as each channel
        // has its own block.
        if (si >= 0) system.shared_gradient[si] += weight * gradient[i];
        if (oi >= 0) system.own_gradient[c][oi] = weight * gradient[i];
        for (int j = 0; j <= i; ++j) {
            const int sj = layout.shared_of[static_cast<std::size_t>(j)];
            const int oj = layout.own_of[static_cast<std::size_t>(j)];
            const double v = weight * normal(i, j);
            if (si >= 0 && sj >= 0) {
                system.shared(si, sj) += v;
                // The mirrored entry is skipped on the diagonal, which would otherwise count
                // twice.
                if (si != sj) system.shared(sj, si) += v;
            } else if (si >= 0) {
                between(si, oj) = v;
            } else if (sj >= 0) {
                // Only pairs with j <= i are visited, so the shared parameter may be the column;
                // the indices swap to keep shared parameters in the rows of between.
                between(sj, oi) = v;
            } else {
                own(oi, oj) = own(oj, oi) = v;
            }
        }
    }
}

}  // namespace

// Forms the Schur complement of the own blocks. With one parameter of each kind, scaled diagonals
// of 1, a coupling of 0.6 and no damping, eliminated is 0.6 and schur becomes 1 - 0.6 * 0.6 =
// 0.64.
Elimination eliminate(const JointSystem& s, double lambda, bool inverses, double own_lambda) {
    Elimination e;
    const std::size_t channels = s.own.size();
    e.shared_scale = column_scale(s.shared);
    const Eigen::VectorXd& ds = e.shared_scale;
    e.schur = s.shared.cwiseQuotient(ds * ds.transpose());
    // Damping is added after scaling, so lambda is relative to the scaled diagonal and does not
    // depend on the parameters' units.
    e.schur.diagonal().array() += lambda;
    e.own_scale.resize(channels);
    e.between.resize(channels);
    e.own_factor.resize(channels);
    e.eliminated.resize(channels);
    if (inverses) e.own_inverse.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        const Eigen::VectorXd& dl = e.own_scale[c] = column_scale(s.own[c]);
        Eigen::MatrixXd own = s.own[c].cwiseQuotient(dl * dl.transpose());
        own.diagonal().array() += own_lambda;
        const Eigen::MatrixXd& between = e.between[c] =
            s.between[c].cwiseQuotient(ds * dl.transpose());
        const Eigen::LDLT<Eigen::MatrixXd>& factor = e.own_factor[c].compute(own);
        if (factor.info() != Eigen::Success) e.factored = false;
        // minCoeff needs at least one element, hence the check for an empty block.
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

bool solve_by_blocks(const JointSystem& s, double lambda, Eigen::VectorXd& shared,
                     std::vector<Eigen::VectorXd>& own, double own_lambda) {
    const Elimination e = eliminate(s, lambda, false, own_lambda);
    const std::size_t channels = s.own.size();
    Eigen::VectorXd rhs = s.shared_gradient.cwiseQuotient(e.shared_scale);
    std::vector<Eigen::VectorXd> own_rhs(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        own_rhs[c] = e.own_factor[c].solve(s.own_gradient[c].cwiseQuotient(e.own_scale[c]));
        // The right-hand side loses the same own-parameter part that eliminate took from the
        // matrix.
        rhs.noalias() -= e.between[c] * own_rhs[c];
    }
    const Eigen::LDLT<Eigen::MatrixXd> factor(e.schur);
    shared = e.schur.rows() > 0 ? Eigen::VectorXd(factor.solve(rhs)) : Eigen::VectorXd();
    own.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        own[c] = own_rhs[c];
        // Here shared is still in scaled units, as eliminated expects; dividing it by shared_scale
        // before this loop would give wrong own steps.
        if (shared.size() > 0) own[c].noalias() -= e.eliminated[c] * shared;
        own[c] = own[c].cwiseQuotient(e.own_scale[c]);
    }
    if (shared.size() > 0) shared = shared.cwiseQuotient(e.shared_scale);
    // The outputs are written even when the result is false, so a caller must check it before
    // using them.
    bool finite = e.factored && shared.allFinite();
    for (const Eigen::VectorXd& x : own) finite = finite && x.allFinite();
    return finite && (e.schur.rows() == 0 || factor.info() == Eigen::Success);
}

bool solve_by_blocks(const JointSystem& s, double lambda, Eigen::VectorXd& shared,
                     std::vector<Eigen::VectorXd>& own) {
    return solve_by_blocks(s, lambda, shared, own, lambda);
}

bool form_joint_system(std::span<const Model> models, std::span<const ChannelPoints> channels,
                       std::span<const double> weights, const ChannelLayout& layout,
                       WorkerPool& pool, JointSystem& system, std::span<const EvenTimes> even) {
    const std::size_t n_channels = models.size();
    // add_channel accumulates into these two, so they must start from zero on each call.
    system.shared.setZero(layout.n_shared, layout.n_shared);
    system.shared_gradient.setZero(layout.n_shared);
    system.between.resize(n_channels);
    system.own.resize(n_channels);
    system.own_gradient.resize(n_channels);
    system.ssr.assign(n_channels, 0.0);
    system.weighted_ssr = 0.0;
    std::vector<Eigen::MatrixXd> normal;
    Eigen::VectorXd gradient;
    bool closed = false;
    for (std::size_t c = 0; c < n_channels; ++c) {
        bool used = false;
        // even is either empty or holds one entry per channel. The ssr kept here is unweighted:
        // values 4 and 9 with weights 0.25 and 1 give a weighted_ssr of 10.
        system.ssr[c] = form_normal(models[c], channels[c].times, channels[c].values, pool,
                                    even.empty() ? nullptr : &even[c], normal, gradient, {}, &used);
        closed = closed || used;
        system.weighted_ssr += weights[c] * system.ssr[c];
        add_channel(normal[0], gradient, weights[c], layout, c, system);
    }
    // True as soon as form_normal set used for at least one channel, not necessarily for all.
    return closed;
}

}  // namespace wavetrak
