#pragma once

#include <Eigen/Dense>
#include <span>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/even_normal.h"
#include "refine/model.h"

namespace wavetrak {

// Every sum here runs over fixed stripes of rows, each in order, the stripes added in order:
// the results are the same for any number of threads.

// Where `scale` is given (one number a point, 1 / sigma), each point's residual and Jacobian row
// are multiplied by it: the sums are then those of weighted least squares, the sum of squares
// chi^2. Without it every point weighs 1.

// The sum of squared residuals of the model over the points, summed on the pool.
double sum_of_squares(const Model& model, std::span<const double> times,
                      std::span<const double> values, WorkerPool& pool,
                      std::span<const double> scale = {});

// How many P x P matrices the normal equations of `n_points` points take (1 to 16).
int normal_stripes(std::size_t n_points, int n_parameters);

// The normal equations at the model: the lower triangle of J^T J into normal[0], J^T r into
// gradient, and the sum of squared residuals. normal[1..] take the other stripes' shares and
// are free again on return; `normal` is grown to normal_stripes() matrices where it holds
// fewer, each resized to P x P.
double accumulate_normal(const Model& model, std::span<const double> times,
                         std::span<const double> values, WorkerPool& pool,
                         std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                         std::span<const double> scale = {});

// J^T r and the sum of squared residuals alone, as accumulate_normal sums them: a pass of some
// N P operations where J^T J takes N P^2 / 2.
double accumulate_gradient(const Model& model, std::span<const double> times,
                           std::span<const double> values, WorkerPool& pool,
                           Eigen::VectorXd& gradient, std::span<const double> scale = {});

// accumulate_normal, save that J^T J comes from the closed forms on even times (closed_normal)
// where `even` is given, the points are unweighted and the closed form serves the model, and
// only the gradient and the sum of squares from a pass. `closed` (where given) says which.
double form_normal(const Model& model, std::span<const double> times,
                   std::span<const double> values, WorkerPool& pool, const EvenTimes* even,
                   std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                   std::span<const double> scale = {}, bool* closed = nullptr);

}  // namespace wavetrak
