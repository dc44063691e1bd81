#pragma once

#include <Eigen/Dense>
#include <limits>
#include <span>
#include <vector>

#include "formats/record.h"
#include "refine/channels_system.h"
#include "refine/model.h"
#include "refine/refine_types.h"

namespace wavetrak {

// The covariance s^2 (J^T J)^-1 at the solution, in the scaled form S = D^-1 N D^-1. Directions
// in which S is singular are directions the data cannot tell apart: their parameters get no
// deviation, and a component with any such parameter has none determined. Only the blocks of
// the inverse within a component and the offset's diagonal are formed.
class Covariance {
public:
    // `normal` is J^T J (lower triangle); S is factored in place in `work`, of the same size,
    // so only a singular S costs more memory.
    Covariance(const Model& model, const Eigen::MatrixXd& normal, Eigen::MatrixXd& work, double s2);
    // Of a model whose harmonics' frequencies are tied to the fundamental's: s^2 P T^-1 P^T from
    // the tied normal matrix T = P^T N P (tie_normal). A singular T leaves every parameter
    // without a deviation.
    Covariance(const Model& model, const Eigen::MatrixXd& tied_normal, const ParameterTie& tie,
               double s2);

    bool singular(int parameter) const {
        return singular_[static_cast<std::size_t>(parameter)] != 0;
    }
    // The components that component k (from 0) cannot be told apart from.
    const std::vector<int>& tied(std::size_t k) const { return tied_[k]; }
    // Of parameters i and j of one group: a component's parameters, or the offset alone.
    double operator()(int i, int j) const;
    // Of a stiff string's series: the covariance of the fundamental's frequency w_1 and the
    // stiffness B, in that order (not-a-number where there is none).
    const Eigen::Matrix2d& stiffness() const { return stiffness_; }

private:
    void find_singular_directions(const Model& model, const Eigen::MatrixXd& work);
    int group_first(int i) const;

    const Model& model_;
    double s2_;
    Eigen::VectorXd d_;
    std::vector<char> singular_;
    std::vector<std::vector<int>> tied_;
    Eigen::Matrix2d stiffness_ =
        Eigen::Matrix2d::Constant(std::numeric_limits<double>::quiet_NaN());
    Eigen::MatrixXd group_inverse_;  // (j, q): S^-1 at (first parameter of j's group + q, j)
};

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

// A component in the user's terms (amp, frequency in Hz, phase in [0, 2 pi) at the epoch and,
// where lambda is a number, decay, damping ratio and Q) from its parameters (a, b, w, lambda)
// and their covariance C in that order (rows and columns of parameters not fitted 0), by the
// Jacobian of that change of parameters; `from_epoch` is the model's t_mid less the epoch.
void set_user_values(double a, double b, double w, double lambda, const Eigen::Matrix4d& c,
                     double from_epoch, RefinedComponent& out);

// The refined components in the user's terms, amp >= 0, frequency in Hz and phase in [0, 2 pi)
// at the result's epoch, with their deviations from the covariance by the Jacobian of that change
// of parameters; and the offset with its deviation. A component left out of the fit gets its band's
// centre (or its start's frequency) and no deviations.
void set_refined_values(const Model& model, const Covariance& covariance,
                        std::span<const StartComponent> start, std::span<const Band> bands,
                        RefineResult& result);

}  // namespace wavetrak
