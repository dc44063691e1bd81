#include "refine/normal_equations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "refine/block_phases.h"

#ifdef WAVETRAK_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace wavetrak {
namespace {

// Rows of the Jacobian built at a time: enough for a matrix-matrix update of J^T J near the
// processor's peak (OpenBLAS's dsyrk on 1,501 columns: 47 GFLOP/s a core with 512 rows, 41 with
// 256 or 1,024), small enough that the block (P x 512 doubles) stays well below the matrix.
constexpr int block_rows = 512;

// J^T J += J_b^T J_b for the first `count` rows of a block (block_rows x P), lower triangle only.
// OpenBLAS's dsyrk picks its kernels for the processor at run time (AVX-512 or AVX2 with FMA
// here), where Eigen's, built for any x86-64, has SSE2 alone: about 6 times the speed. Each of
// the pool's jobs makes its own update, so OpenBLAS runs on one thread, set once.
void add_block(Eigen::MatrixXd& normal, const Eigen::MatrixXd& jb, Eigen::Index count) {
#ifdef WAVETRAK_HAVE_OPENBLAS
    static std::once_flag one_thread;
    std::call_once(one_thread, [] { openblas_set_num_threads(1); });
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, static_cast<int>(jb.cols()),
                static_cast<int>(count), 1.0, jb.data(), static_cast<int>(jb.rows()), 1.0,
                normal.data(), static_cast<int>(normal.rows()));
#else
    normal.selfadjointView<Eigen::Lower>().rankUpdate(jb.topRows(count).transpose());
#endif
}

// The block's Jacobian (one column per parameter, so each is written in order) and residuals.
void fill_block(const Model& model, std::span<const double> times, std::span<const double> values,
                const BlockPhases& phases, Eigen::MatrixXd& jb, Eigen::VectorXd& r) {
    const std::size_t count = times.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = static_cast<Eigen::Index>(i);
        r[row] = values[i] - model.baseline(times[i]);
        if (model.offset_index < 0) continue;
        jb(row, model.offset_index) = 1.0;
        const double x = (times[i] - model.t_mid) / model.half_span;
        double power = 1.0;
        for (std::size_t d = 0; d < model.trend.size(); ++d) {
            power *= x;
            jb(row, model.offset_index + 1 + static_cast<Eigen::Index>(d)) = power;
        }
    }
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (model.first[k] < 0) continue;
        const Eigen::Index q = model.first[k];
        double* sine = &jb(0, q);
        double* cosine = &jb(0, q + 1);
        double* frequency = model.fit_frequencies ? &jb(0, q + model.frequency_slot()) : nullptr;
        double* decay = model.fit_decay ? &jb(0, q + model.decay_slot()) : nullptr;
        const double a = model.a[k], b = model.b[k];
        for (std::size_t i = 0; i < count; ++i) {
            const double s = phases.sine(k, i), c = phases.cosine(k, i);
            const double e = phases.envelope(k, i);
            const double wave = a * s + b * c;
            r[static_cast<Eigen::Index>(i)] -= e * wave;
            sine[i] = e * s;
            cosine[i] = e * c;
            if (frequency != nullptr) frequency[i] = e * (times[i] - model.t_mid) * (a * c - b * s);
            if (decay != nullptr) decay[i] = -(times[i] - model.t_ref) * e * wave;
        }
    }
}

// Each row of the block's Jacobian and residuals times its point's scale.
void scale_block(std::span<const double> scale, Eigen::Index count, Eigen::MatrixXd& jb,
                 Eigen::VectorXd& r) {
    for (Eigen::Index i = 0; i < count; ++i) {
        const double s = scale[static_cast<std::size_t>(i)];
        r[i] *= s;
        jb.row(i) *= s;
    }
}

// The block's residuals, values less the model, each component's rows added in turn (its
// phases side by side in memory).
void block_residuals(const Model& model, std::span<const double> times,
                     std::span<const double> values, const BlockPhases& phases, double* r) {
    const std::size_t count = times.size();
    for (std::size_t i = 0; i < count; ++i) r[i] = model.baseline(times[i]);
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (model.first[k] < 0) continue;
        const double a = model.a[k], b = model.b[k];
        const double *s = phases.sines(k), *c = phases.cosines(k), *e = phases.envelopes(k);
        if (e == nullptr) {
            for (std::size_t i = 0; i < count; ++i) r[i] += a * s[i] + b * c[i];
        } else {
            for (std::size_t i = 0; i < count; ++i) r[i] += e[i] * (a * s[i] + b * c[i]);
        }
    }
    for (std::size_t i = 0; i < count; ++i) r[i] = values[i] - r[i];
}

// J^T r over a block without the Jacobian itself: each column's products with the residuals
// (`r`, scaled where the points are) summed a component at a time.
void add_block_gradient(const Model& model, std::span<const double> times,
                        const BlockPhases& phases, const double* r, Eigen::VectorXd& gradient) {
    const std::size_t count = times.size();
    if (model.offset_index >= 0) {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) sum += r[i];
        gradient[model.offset_index] += sum;
        for (std::size_t d = 0; d < model.trend.size(); ++d) {
            double power_sum = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const double x = (times[i] - model.t_mid) / model.half_span;
                double power = x;
                for (std::size_t m = 0; m < d; ++m) power *= x;
                power_sum += power * r[i];
            }
            gradient[model.offset_index + 1 + static_cast<Eigen::Index>(d)] += power_sum;
        }
    }
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (model.first[k] < 0) continue;
        const Eigen::Index q = model.first[k];
        const double a = model.a[k], b = model.b[k];
        const double *s = phases.sines(k), *c = phases.cosines(k), *e = phases.envelopes(k);
        double sum_s = 0.0, sum_c = 0.0, sum_f = 0.0, sum_d = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const double er = e == nullptr ? r[i] : e[i] * r[i];
            sum_s += er * s[i];
            sum_c += er * c[i];
            sum_f += er * (times[i] - model.t_mid) * (a * c[i] - b * s[i]);
            sum_d -= er * (times[i] - model.t_ref) * (a * s[i] + b * c[i]);
        }
        gradient[q] += sum_s;
        gradient[q + 1] += sum_c;
        if (model.fit_frequencies) gradient[q + model.frequency_slot()] += sum_f;
        if (model.fit_decay) gradient[q + model.decay_slot()] += sum_d;
    }
}

// The rows are summed in stripes fixed by the problem alone, each stripe block after block and
// the stripes' sums added in order, so every sum is the same for any number of threads. Each
// stripe is a run of whole blocks.
struct Rows {
    std::size_t first, last;
};
Rows stripe_rows(int stripe, int stripes, std::size_t n) {
    const std::size_t blocks = (n + block_rows - 1) / block_rows;
    auto edge = [&](int s) {
        const std::size_t block =
            blocks * static_cast<std::size_t>(s) / static_cast<std::size_t>(stripes);
        return std::min(n, block * block_rows);
    };
    return {edge(stripe), edge(stripe + 1)};
}

// Stripes enough to keep 16 threads busy, but no more than the blocks, and fewer (down to 2)
// where their matrices would pass 32 MB.
constexpr int most_stripes = 16;
constexpr double stripe_memory_bytes = 32e6;

int stripes_of_rows(std::size_t n) {
    const std::size_t blocks = (n + block_rows - 1) / block_rows;
    return static_cast<int>(std::clamp<std::size_t>(blocks, 1, most_stripes));
}

}  // namespace

int normal_stripes(std::size_t n_points, int n_parameters) {
    const double matrix_bytes = 8.0 * n_parameters * n_parameters;
    const int by_memory = static_cast<int>(
        std::clamp(stripe_memory_bytes / std::max(matrix_bytes, 1.0), 2.0, 1.0 * most_stripes));
    return std::min(stripes_of_rows(n_points), by_memory);
}

double sum_of_squares(const Model& model, std::span<const double> times,
                      std::span<const double> values, WorkerPool& pool,
                      std::span<const double> scale) {
    const int stripes = stripes_of_rows(times.size());
    std::array<double, most_stripes> partial{};
    auto job = [&](int j) {
        BlockPhases phases;
        phases.reserve(model.a.size(), block_rows);
        std::array<double, block_rows> r{};
        Rows rows = stripe_rows(j, stripes, times.size());
        double total = 0.0;
        for (std::size_t start = rows.first; start < rows.last; start += block_rows) {
            const std::size_t count = std::min<std::size_t>(block_rows, rows.last - start);
            phases.compute(model, times.subspan(start, count));
            block_residuals(model, times.subspan(start, count), values.subspan(start, count),
                            phases, r.data());
            double block = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const double ri = scale.empty() ? r[i] : r[i] * scale[start + i];
                block += ri * ri;
            }
            total += block;
        }
        partial[static_cast<std::size_t>(j)] = total;
    };
    pool.run(stripes, job);
    double total = 0.0;
    for (int j = 0; j < stripes; ++j) total += partial[static_cast<std::size_t>(j)];
    return total;
}

namespace {

// The normal equations' sums over the stripes, J^T J among them where `normal` is given.
double accumulate(const Model& model, std::span<const double> times, std::span<const double> values,
                  std::span<const double> scale, WorkerPool& pool,
                  std::vector<Eigen::MatrixXd>* normal, Eigen::VectorXd& gradient) {
    const int p = model.n_parameters;
    const int stripes =
        normal != nullptr ? normal_stripes(times.size(), p) : stripes_of_rows(times.size());
    if (normal != nullptr && normal->size() < static_cast<std::size_t>(stripes)) {
        normal->resize(stripes);
    }
    std::vector<Eigen::VectorXd> gradients(static_cast<std::size_t>(stripes),
                                           Eigen::VectorXd::Zero(p));
    std::array<double, most_stripes> squares{};
    auto job = [&](int j) {
        Eigen::MatrixXd* n = normal != nullptr ? &(*normal)[static_cast<std::size_t>(j)] : nullptr;
        if (n != nullptr) n->setZero(p, p);
        Eigen::MatrixXd jb(n != nullptr ? block_rows : 0, p);  // the block's Jacobian
        Eigen::VectorXd r(block_rows);
        BlockPhases phases;
        phases.reserve(model.a.size(), block_rows);
        Rows rows = stripe_rows(j, stripes, times.size());
        for (std::size_t start = rows.first; start < rows.last; start += block_rows) {
            const std::size_t count = std::min<std::size_t>(block_rows, rows.last - start);
            phases.compute(model, times.subspan(start, count));
            if (n == nullptr) {
                // The gradient alone: no Jacobian to build.
                block_residuals(model, times.subspan(start, count), values.subspan(start, count),
                                phases, r.data());
                double block = 0.0;
                for (std::size_t i = 0; i < count; ++i) {
                    double& ri = r[static_cast<Eigen::Index>(i)];
                    if (!scale.empty()) ri *= scale[start + i];
                    block += ri * ri;
                    // The scaled Jacobian's row times the scaled residual.
                    if (!scale.empty()) ri *= scale[start + i];
                }
                squares[static_cast<std::size_t>(j)] += block;
                add_block_gradient(model, times.subspan(start, count), phases, r.data(),
                                   gradients[static_cast<std::size_t>(j)]);
                continue;
            }
            fill_block(model, times.subspan(start, count), values.subspan(start, count), phases, jb,
                       r);
            const auto rows_used = static_cast<Eigen::Index>(count);
            if (!scale.empty()) scale_block(scale.subspan(start, count), rows_used, jb, r);
            if (n != nullptr) add_block(*n, jb, rows_used);
            gradients[static_cast<std::size_t>(j)].noalias() +=
                jb.topRows(rows_used).transpose() * r.head(rows_used);
            squares[static_cast<std::size_t>(j)] += r.head(rows_used).squaredNorm();
        }
    };
    pool.run(stripes, job);
    gradient = gradients[0];
    double ssr = squares[0];
    for (int j = 1; j < stripes; ++j) {
        if (normal != nullptr) {
            (*normal)[0].triangularView<Eigen::Lower>() += (*normal)[static_cast<std::size_t>(j)];
        }
        gradient += gradients[static_cast<std::size_t>(j)];
        ssr += squares[static_cast<std::size_t>(j)];
    }
    return ssr;
}

}  // namespace

double accumulate_normal(const Model& model, std::span<const double> times,
                         std::span<const double> values, WorkerPool& pool,
                         std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                         std::span<const double> scale) {
    return accumulate(model, times, values, scale, pool, &normal, gradient);
}

double form_normal(const Model& model, std::span<const double> times,
                   std::span<const double> values, WorkerPool& pool, const EvenTimes* even,
                   std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient,
                   std::span<const double> scale, bool* closed) {
    const bool serves = even != nullptr && scale.empty() && closed_form_serves(model, *even);
    if (closed != nullptr) *closed = serves;
    if (!serves) return accumulate_normal(model, times, values, pool, normal, gradient, scale);
    if (normal.empty()) normal.resize(1);
    const double ssr = accumulate_gradient(model, times, values, pool, gradient);
    closed_normal(model, *even, normal[0]);
    return ssr;
}

double accumulate_gradient(const Model& model, std::span<const double> times,
                           std::span<const double> values, WorkerPool& pool,
                           Eigen::VectorXd& gradient, std::span<const double> scale) {
    return accumulate(model, times, values, scale, pool, nullptr, gradient);
}

}  // namespace wavetrak
