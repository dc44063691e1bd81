#include "refine/normal_equations.h"

#include <algorithm>
#include <cmath>

namespace wavetrak {
namespace {

// Rows of the Jacobian built at a time: enough for a matrix-matrix update of J^T J.
constexpr int block_rows = 256;

// The row ranges that the pool's jobs take.
struct Rows {
    std::size_t first, last;
};
Rows rows_of(int job, int jobs, std::size_t n) {
    return {n * static_cast<std::size_t>(job) / static_cast<std::size_t>(jobs),
            n * static_cast<std::size_t>(job + 1) / static_cast<std::size_t>(jobs)};
}

}  // namespace

double sum_of_squares(const Model& model, std::span<const double> times,
                      std::span<const double> values, WorkerPool& pool) {
    const int jobs = pool.size();
    std::vector<double> partial(static_cast<std::size_t>(jobs), 0.0);
    auto job = [&](int j) {
        Rows rows = rows_of(j, jobs, times.size());
        double total = 0.0;
        for (std::size_t start = rows.first; start < rows.last; start += block_rows) {
            double block = 0.0;
            std::size_t end = std::min(rows.last, start + block_rows);
            for (std::size_t i = start; i < end; ++i) {
                double r = values[i] - model.value(times[i]);
                block += r * r;
            }
            total += block;
        }
        partial[static_cast<std::size_t>(j)] = total;
    };
    pool.run(jobs, job);
    double total = 0.0;
    for (double p : partial) total += p;
    return total;
}

double accumulate_normal(const Model& model, std::span<const double> times,
                         std::span<const double> values, WorkerPool& pool,
                         std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient) {
    const int jobs = pool.size();
    const int p = model.n_parameters;
    std::vector<Eigen::VectorXd> gradients(static_cast<std::size_t>(jobs),
                                           Eigen::VectorXd::Zero(p));
    std::vector<double> squares(static_cast<std::size_t>(jobs), 0.0);
    auto job = [&](int j) {
        Eigen::MatrixXd& n = normal[static_cast<std::size_t>(j)];
        n.setZero();
        Eigen::MatrixXd jt(p, block_rows);  // the block's Jacobian, one column per row
        Eigen::VectorXd r(block_rows);
        Rows rows = rows_of(j, jobs, times.size());
        for (std::size_t start = rows.first; start < rows.last; start += block_rows) {
            int count = static_cast<int>(std::min<std::size_t>(block_rows, rows.last - start));
            for (int i = 0; i < count; ++i) {
                const double t = times[start + i];
                const double tau = t - model.t_mid;
                double v = model.baseline(t);
                for (std::size_t k = 0; k < model.a.size(); ++k) {
                    if (model.first[k] < 0) continue;
                    const double s = std::sin(model.w[k] * tau), c = std::cos(model.w[k] * tau);
                    const double e = model.envelope(k, t);
                    const double wave = model.a[k] * s + model.b[k] * c;
                    v += e * wave;
                    const int q = model.first[k];
                    jt(q, i) = e * s;
                    jt(q + 1, i) = e * c;
                    if (model.fit_frequencies) {
                        jt(q + model.frequency_slot(), i) =
                            e * tau * (model.a[k] * c - model.b[k] * s);
                    }
                    if (model.fit_decay)
                        jt(q + model.decay_slot(), i) = -(t - model.t_ref) * e * wave;
                }
                if (model.offset_index >= 0) {
                    jt(model.offset_index, i) = 1.0;
                    const double x = tau / model.half_span;
                    double power = 1.0;
                    for (std::size_t d = 0; d < model.trend.size(); ++d) {
                        power *= x;
                        jt(model.offset_index + 1 + static_cast<int>(d), i) = power;
                    }
                }
                r[i] = values[start + i] - v;
            }
            auto block = jt.leftCols(count);
            n.selfadjointView<Eigen::Lower>().rankUpdate(block);
            gradients[static_cast<std::size_t>(j)].noalias() += block * r.head(count);
            squares[static_cast<std::size_t>(j)] += r.head(count).squaredNorm();
        }
    };
    pool.run(jobs, job);
    gradient = gradients[0];
    double ssr = squares[0];
    for (int j = 1; j < jobs; ++j) {
        normal[0].triangularView<Eigen::Lower>() += normal[static_cast<std::size_t>(j)];
        gradient += gradients[static_cast<std::size_t>(j)];
        ssr += squares[static_cast<std::size_t>(j)];
    }
    return ssr;
}

}  // namespace wavetrak
