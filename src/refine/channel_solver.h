#pragma once

#include <Eigen/Dense>
#include <span>
#include <string>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/levenberg_marquardt.h"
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
void form_joint_system(std::span<const Model> models, std::span<const ChannelPoints> channels,
                       std::span<const double> weights, const ChannelLayout& layout,
                       WorkerPool& pool, JointSystem& system);

// Levenberg-Marquardt on the joint system, from the models as they stand, for at most
// `max_iterations`. Each damped step is solved by blocks: each channel's own block is
// eliminated (a Schur complement on the shared block), so the cost grows with the channels,
// not with their square. On return `system` is formed at the solution.
FitStatistics joint_levenberg_marquardt(std::vector<Model>& models,
                                        std::span<const ChannelPoints> channels,
                                        std::span<const double> weights,
                                        const ChannelLayout& layout, WorkerPool& pool,
                                        int max_iterations, JointSystem& system);

// The covariance s^2 N^-1 of the joint system by blocks, forming only the blocks asked for:
// the shared block, a channel's own block, a channel's own against the shared, and one
// channel's own against another's. Not determined where a block is singular.
class JointCovariance {
public:
    JointCovariance(const JointSystem& system, double s2);
    bool determined() const { return determined_; }
    Eigen::MatrixXd shared() const;
    Eigen::MatrixXd own(std::size_t c) const;
    Eigen::MatrixXd own_shared(std::size_t c) const;  // own x shared
    Eigen::MatrixXd own_own(std::size_t c, std::size_t r) const;

private:
    double s2_;
    bool determined_ = true;
    Eigen::VectorXd shared_scale_;
    std::vector<Eigen::VectorXd> own_scale_;
    Eigen::MatrixXd shared_inverse_;            // of the Schur complement, scaled
    std::vector<Eigen::MatrixXd> eliminated_;   // D_c^-1 B_c^T, scaled
    std::vector<Eigen::MatrixXd> own_inverse_;  // D_c^-1, scaled
};

}  // namespace wavetrak
