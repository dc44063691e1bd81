#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <span>
#include <vector>

#include "refine/model.h"

namespace wavetrak {

// Times evenly spaced about the model's middle, tau_j = j h for j = -(N-1)/2 .. (N-1)/2, where
// every entry of J^T J for tones and an offset is a sum of tau^p cos or sin of (w_k +- w_l) tau
// with p <= 2, and those sums have closed forms (the Dirichlet kernel and its derivatives): the
// matrix then costs some P^2 sines instead of N P^2 / 2 multiply-adds. Sums of odd functions of
// tau vanish on such times.
struct EvenTimes {
    bool usable = false;
    std::size_t n = 0;
    double h = 0.0;                  // the mean step
    double deviation = 0.0;          // the largest |tau_i - j h| of the actual times
    std::vector<double> power_sums;  // sum of j^(2q), q = 0, 1, ...
    std::vector<double> first_sums;  // sum of r^q, r = 0 .. N - 1, q = 0, 1, ...
};
EvenTimes even_times(std::span<const double> times, double t_mid);

// Whether the closed form serves the model: tones or damped modes with an offset or none (no
// trend) on even times, no decay that grows by more than e^10 over the record, and every phase
// w tau (and every decay's exponent) within 1e-2 of what the even grid gives it.
bool closed_form_serves(const Model& model, const EvenTimes& even);

// The lower triangle of J^T J at the model into normal[0..P) (resized to P x P), from the closed
// forms. Its entries are those of the sums over the even grid; against the actual times they
// are off by some w * deviation of themselves, which is why the refinement takes the matrix of
// its deviations from a pass over the points.
void closed_normal(const Model& model, const EvenTimes& even, Eigen::MatrixXd& normal);

}  // namespace wavetrak
