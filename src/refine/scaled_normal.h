#pragma once

#include <Eigen/Dense>

#include "refine/model.h"

// The numerics every fit and covariance shares: the normal matrix scaled to a unit diagonal,
// where it counts as singular, the tied equations of a harmonic series and the drop a
// Gauss-Newton step promises.
namespace wavetrak {

// A scaled normal matrix (unit diagonal) with an eigenvalue below this share of its largest
// is treated as singular: the data cannot tell the parameters in that direction apart.
inline constexpr double singular_share = 1e-10;

// Column scale of the normal matrix: the root of its diagonal, 1 where that is zero.
Eigen::VectorXd column_scale(const Eigen::MatrixXd& normal);

// Scaled normal matrix D^-1 N D^-1 + lambda I into the lower triangle of `work`.
void scaled_into(const Eigen::MatrixXd& normal, const Eigen::VectorXd& d, double lambda,
                 Eigen::MatrixXd& work);

// The tied normal equations: P^T N P (its lower triangle, from N's) and P^T g, P the tie's map.
void tie_normal(const ParameterTie& tie, const Eigen::MatrixXd& normal,
                const Eigen::VectorXd& gradient, Eigen::MatrixXd& tied_normal,
                Eigen::VectorXd& tied_gradient);

// What the step d damped by lambda on the scaled diagonal promises, (N + lambda D^2) d = g with
// D the column scale: d^T g + lambda |D d|^2, the drop of the sum of squares were the model
// linear.
double promised_drop(const Eigen::VectorXd& step, const Eigen::VectorXd& gradient,
                     const Eigen::VectorXd& d, double lambda);

// How far a Gauss-Newton step from here would lower the sum of squares, g^T N^-1 g: what is left
// to gain where the model is close to linear. Infinite where the normal matrix cannot be solved.
// `work` takes the scaled matrix.
double predicted_drop(const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient,
                      Eigen::MatrixXd& work);

}  // namespace wavetrak
