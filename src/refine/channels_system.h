#pragma once

#include <Eigen/Dense>
#include <limits>
#include <span>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/even_normal.h"
#include "refine/model.h"

namespace wavetrak {

// One channel's points.
struct ChannelPoints {
    std::span<const double> times, values;
};

// The parameters of channels fitted together. Every channel has a Model of the same components,
// numbered alike; the components' frequencies (and decays) are shared, one value for all
// channels, and the amplitudes, the offset and the trend are each channel's own. The shared
// parameters come first, a component's frequency then its decay, in the order of the
// components; each channel's own follow in the order its Model numbers them.
struct ChannelLayout {
    std::vector<int> shared_of;  // a channel model's parameter's place among the shared, or -1
    std::vector<int> own_of;     // its place among the channel's own, or -1
    int n_shared = 0;
    int n_own = 0;
};
ChannelLayout channel_layout(const Model& model);

// The weighted normal equations of the joint fit by blocks: each channel's points weighted by
// 1 / s_c^2, s_c^2 its noise variance. The shared block A couples the channels; each channel
// adds its own block D_c and the block B_c between the shared and its own parameters, and no
// other entry is non-zero, so none other is formed.
struct JointSystem {
    Eigen::MatrixXd shared;                // A, both triangles
    std::vector<Eigen::MatrixXd> between;  // B_c, shared x own
    std::vector<Eigen::MatrixXd> own;      // D_c, both triangles
    Eigen::VectorXd shared_gradient;
    std::vector<Eigen::VectorXd> own_gradient;
    std::vector<double> ssr;  // each channel's sum of squared residuals, unweighted
    double weighted_ssr = 0.0;
};

// Forms the system at the models; the channels' passes over their points run on the pool.
// Where `even` gives a channel's even times (one for each channel) and the closed form serves
// its model, that channel's J^T J comes from the closed form (closed_normal) and only its
// gradient from a pass. Returns whether any channel's did.
bool form_joint_system(std::span<const Model> models, std::span<const ChannelPoints> channels,
                       std::span<const double> weights, const ChannelLayout& layout,
                       WorkerPool& pool, JointSystem& system, std::span<const EvenTimes> even = {});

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
    double smallest_pivot = std::numeric_limits<double>::infinity();
    bool factored = true;
};

// The elimination at damping lambda, each channel's own block damped by `own_lambda`; with
// `inverses`, each D_c^-1 too.
Elimination eliminate(const JointSystem& s, double lambda, bool inverses, double own_lambda);
inline Elimination eliminate(const JointSystem& s, double lambda, bool inverses) {
    return eliminate(s, lambda, inverses, lambda);
}

// The solution of the damped system by blocks, unscaled; false where it cannot be factored.
bool solve_by_blocks(const JointSystem& s, double lambda, Eigen::VectorXd& shared,
                     std::vector<Eigen::VectorXd>& own);
// The same with each channel's own block damped by `own_lambda` instead.
bool solve_by_blocks(const JointSystem& s, double lambda, Eigen::VectorXd& shared,
                     std::vector<Eigen::VectorXd>& own, double own_lambda);

}  // namespace wavetrak
