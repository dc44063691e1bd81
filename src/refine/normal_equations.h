#pragma once

#include <Eigen/Dense>
#include <span>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/model.h"

namespace wavetrak {

// The sum of squared residuals of the model over the points, summed on the pool.
double sum_of_squares(const Model& model, std::span<const double> times,
                      std::span<const double> values, WorkerPool& pool);

// The normal equations at the model: the lower triangle of J^T J into normal[0], J^T r into
// gradient, and the sum of squared residuals. normal[1..] take the other jobs' shares and are
// free again on return; there must be one matrix per thread of the pool, each P x P.
double accumulate_normal(const Model& model, std::span<const double> times,
                         std::span<const double> values, WorkerPool& pool,
                         std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient);

}  // namespace wavetrak
