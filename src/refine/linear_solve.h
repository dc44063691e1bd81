#pragma once

#include <Eigen/Dense>
#include <span>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/even_normal.h"
#include "refine/model.h"

namespace wavetrak {

// What solve_linear keeps between calls, so that a fit's calls allocate nothing after the first.
struct LinearWork {
    Model model;
    std::vector<Eigen::MatrixXd> normal;
    Eigen::VectorXd gradient, d, step;
};

// Sets the model's amplitudes, offset and trend to their least-squares values at its
// frequencies and decays, which stay as they are: the model is linear in them, so one
// Gauss-Newton step from anywhere lands on them. `even` and `scale` as levenberg_marquardt takes
// them (the closed form of J^T J serves where it serves the model). False, the model unchanged,
// where their normal matrix cannot be solved.
bool solve_linear(Model& model, std::span<const double> times, std::span<const double> values,
                  WorkerPool& pool, const EvenTimes* even, std::span<const double> scale,
                  LinearWork& work);

// The model's parameters in its numbering (the values Model::step moves).
void parameter_values(const Model& model, Eigen::VectorXd& values);

}  // namespace wavetrak
