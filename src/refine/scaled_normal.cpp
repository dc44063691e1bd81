/*
 * Prepares and evaluates the normal equations of a damped least-squares fit. Parameters that move
 * together are first folded into a smaller system, which is then scaled by the roots of its
 * diagonal and damped. Symmetric matrices are read and written in their lower triangle, so the
 * upper one must not be relied on.
 */
#include "refine/scaled_normal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wavetrak {

// For a step s solving (N + lambda D^2) s = g, the linear model's drop 2 s.g - s.N s reduces to
// this sum, without N. With N = 4, g = 6, d = 2 and lambda = 0.5, s is 1 and both forms give 8.
double promised_drop(const Eigen::VectorXd& step, const Eigen::VectorXd& gradient,
                     const Eigen::VectorXd& d, double lambda) {
    if (step.size() == 0) return 0.0;
    return step.dot(gradient) + lambda * step.cwiseProduct(d).squaredNorm();
}

Eigen::VectorXd column_scale(const Eigen::MatrixXd& normal) {
    Eigen::VectorXd d = normal.diagonal().cwiseSqrt();
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        // The negated test also catches not-a-number; a scale of 1 keeps the later divisions
        // defined.
        if (!(d[i] > 0.0) || !std::isfinite(d[i])) d[i] = 1.0;
    }
    return d;
}

void scaled_into(const Eigen::MatrixXd& normal, const Eigen::VectorXd& d, double lambda,
                 Eigen::MatrixXd& work) {
    const Eigen::Index p = normal.rows();
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index i = j; i < p; ++i) work(i, j) = normal(i, j) / (d[i] * d[j]);
        // Added after scaling, lambda acts as lambda d^2 on the unscaled diagonal. The caller must
        // have sized work.
        work(j, j) += lambda;
    }
}

namespace {

// The stiffness' row of P^T N P and P^T g: P's column for it is stiffness_factor (s), which no
// other column shares, so its row is s^T N P and its diagonal s^T N s. N is held in its lower
// triangle.
void add_stiffness_column(const ParameterTie& tie, const Eigen::MatrixXd& normal,
                          const Eigen::VectorXd& gradient, Eigen::MatrixXd& tied_normal,
                          Eigen::VectorXd& tied_gradient) {
    const auto p = static_cast<Eigen::Index>(tie.reduced.size());
    const Eigen::Map<const Eigen::VectorXd> s(tie.stiffness_factor.data(), p);
    const Eigen::VectorXd ns = normal.selfadjointView<Eigen::Lower>() * s;
    const int b = tie.stiffness_column;
    tied_gradient[b] = s.dot(gradient);
    tied_normal(b, b) = s.dot(ns);
    for (Eigen::Index j = 0; j < p; ++j) {
        const auto uj = static_cast<std::size_t>(j);
        // Tied parameters share a column, hence the sum. The entry falls in the lower triangle
        // only if the stiffness column follows the others.
        tied_normal(b, tie.reduced[uj]) += tie.factor[uj] * ns[j];
    }
}

}  // namespace

void tie_normal(const ParameterTie& tie, const Eigen::MatrixXd& normal,
                const Eigen::VectorXd& gradient, Eigen::MatrixXd& tied_normal,
                Eigen::VectorXd& tied_gradient) {
    const auto p = static_cast<Eigen::Index>(tie.reduced.size());
    tied_normal.setZero(tie.n_reduced, tie.n_reduced);
    tied_gradient.setZero(tie.n_reduced);
    for (Eigen::Index j = 0; j < p; ++j) {
        const auto uj = static_cast<std::size_t>(j);
        const int rj = tie.reduced[uj];
        tied_gradient[rj] += tie.factor[uj] * gradient[j];
        for (Eigen::Index i = j; i < p; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            const int ri = tie.reduced[ui];
            const double v = tie.factor[ui] * tie.factor[uj] * normal(i, j);
            // N(i, j) stands for N(j, i) too: both land on the diagonal where i and j are tied.
            if (ri == rj) {
                // Factors 1 and 2 on N = [4 1; 1 3] give 4 + 2 * 2 + 12 = 20.
                tied_normal(ri, ri) += i == j ? v : 2.0 * v;
            } else {
                // Tying can reverse the order of i and j, so the larger index is made the row.
                tied_normal(std::max(ri, rj), std::min(ri, rj)) += v;
            }
        }
    }
    if (tie.stiffness_column >= 0)
        add_stiffness_column(tie, normal, gradient, tied_normal, tied_gradient);
}

double predicted_drop(const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient,
                      Eigen::MatrixXd& work) {
    const Eigen::VectorXd d = column_scale(normal);
    scaled_into(normal, d, singular_share, work);
    // The factorization works in place and overwrites work.
    Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> ldlt(work);
    const Eigen::VectorXd g = gradient.cwiseQuotient(d);
    const Eigen::VectorXd x = ldlt.solve(g);
    const double drop = g.dot(x);
    // A failed or non-finite solve counts as an unbounded drop, not as none.
    return ldlt.info() == Eigen::Success && std::isfinite(drop)
               ? drop
               : std::numeric_limits<double>::infinity();
}

}  // namespace wavetrak
