/*
 * Solves for a model's linear coefficients by one undamped step on a working copy, and lists a
 * model's parameters as a vector. The copy is renumbered without frequencies and decays, so the
 * caller's numbering stays as it was.
 */
#include "refine/linear_solve.h"

#include <algorithm>

#include "refine/normal_equations.h"
#include "refine/scaled_normal.h"

namespace wavetrak {

bool solve_linear(Model& model, std::span<const double> times, std::span<const double> values,
                  WorkerPool& pool, const EvenTimes* even, std::span<const double> scale,
                  LinearWork& work) {
    Model& linear = work.model;
    linear = model;
    // With fit_decay off, envelope() would return 1 unless hold_decay is set.
    linear.hold_decay = model.fit_decay || model.hold_decay;
    linear.fit_frequencies = linear.fit_decay = false;
    linear.number_parameters();
    const int p = linear.n_parameters;
    if (p == 0) return true;
    // The second matrix is scratch below; forming may fill it with a stripe's sums, already added
    // into the first.
    if (work.normal.size() < 2) work.normal.resize(2);
    form_normal(linear, times, values, pool, even, work.normal, work.gradient, scale);
    // The equations scaled to a unit diagonal and solved undamped.
    work.d = column_scale(work.normal[0]);
    work.normal[1].resize(p, p);
    scaled_into(work.normal[0], work.d, 0.0, work.normal[1]);
    // Factors in place through the Ref, overwriting normal[1].
    Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> ldlt(work.normal[1]);
    work.step = ldlt.solve(work.gradient.cwiseQuotient(work.d)).cwiseQuotient(work.d);
    if (ldlt.info() != Eigen::Success || !work.step.allFinite()) return false;
    linear.step(work.step);
    // Frequencies are not copied back, as step() may have reset the copy's harmonics.
    std::copy(linear.a.begin(), linear.a.end(), model.a.begin());
    std::copy(linear.b.begin(), linear.b.end(), model.b.begin());
    model.offset = linear.offset;
    std::copy(linear.trend.begin(), linear.trend.end(), model.trend.begin());
    return true;
}

void parameter_values(const Model& model, Eigen::VectorXd& values) {
    values.resize(model.n_parameters);
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        const int i = model.first[k];
        if (i < 0) continue;
        values[i] = model.a[k];
        values[i + 1] = model.b[k];
        // With both fitted and i = 4, w lands at 6 and lambda at 7.
        if (model.fit_frequencies) values[i + model.frequency_slot()] = model.w[k];
        if (model.fit_decay) values[i + model.decay_slot()] = model.lambda[k];
    }
    // Without an offset the trend has no parameters either.
    if (model.offset_index < 0) return;
    values[model.offset_index] = model.offset;
    for (std::size_t d = 0; d < model.trend.size(); ++d)
        values[model.offset_index + 1 + static_cast<int>(d)] = model.trend[d];
}

}  // namespace wavetrak
