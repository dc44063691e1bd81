#pragma once

#include <Eigen/Dense>
#include <span>
#include <string>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/even_normal.h"
#include "refine/levenberg_marquardt.h"
#include "refine/model.h"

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

// Levenberg-Marquardt on the column-scaled normal equations, from the model as it stands, for
// the parameters it numbers, for at most max_iterations. `normal` is grown to the matrices the
// normal equations' stripes take, at least two. On return normal[0] holds J^T J at the solution;
// the other stripes' shares are reused as the work matrix of the damped solve. Where `even`
// is given and its closed form serves the model, the steps take J^T J from it and only the
// gradient and the sum of squares from the points: the steps lead to the same minimum, the
// gradient being exact, and the statistics say that its matrix is the closed form's. Where
// `scale` is given (1 / sigma a point), the fit is weighted least squares and `even` is not used.
// Where the model holds a harmonic series, its harmonics' frequencies move with the fundamental's
// (tie_of): the steps are those of the tied normal equations.
FitStatistics levenberg_marquardt(Model& model, std::span<const double> times,
                                  std::span<const double> values, WorkerPool& pool,
                                  int max_iterations, std::vector<Eigen::MatrixXd>& normal,
                                  Eigen::VectorXd& gradient, const EvenTimes* even = nullptr,
                                  std::span<const double> scale = {});

}  // namespace wavetrak
