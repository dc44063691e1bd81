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

// Levenberg-Marquardt on the column-scaled normal equations, from the model as it stands, for
// the parameters it numbers, for at most max_iterations. `normal` is grown to the matrices the
// normal equations' stripes take, at least two. On return normal[0] holds J^T J at the solution;
// the other stripes' shares are reused as the work matrix of the damped solve. Where `even`
// is given and its closed form serves the model, the steps take J^T J from it and only the
// gradient and the sum of squares from the points: the steps lead to the same minimum, the
// gradient being exact, and the statistics say that its matrix is the closed form's. Where
// `scale` is given (1 / sigma a point), the fit is weighted least squares and `even` is not used.
// Where the model holds a harmonic series, its harmonics' frequencies move with the fundamental's
// (tie_of): the steps are those of the tied normal equations. With `project`, the amplitudes,
// offset and trend are solved for exactly after each step of the frequencies and decays
// (variable projection); not for a harmonic series.
FitStatistics levenberg_marquardt(Model& model, std::span<const double> times,
                                  std::span<const double> values, WorkerPool& pool,
                                  int max_iterations, std::vector<Eigen::MatrixXd>& normal,
                                  Eigen::VectorXd& gradient, const EvenTimes* even = nullptr,
                                  std::span<const double> scale = {}, bool project = false);

}  // namespace wavetrak
