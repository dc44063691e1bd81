#include "refine/refine.h"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>

#include "spectrum/amplitude_spectrum.h"

namespace wavetrak {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Rows of the Jacobian built at a time: enough for a matrix-matrix update of J^T J.
constexpr int block_rows = 256;
// A scaled normal matrix (unit diagonal) with an eigenvalue below this share of its largest
// is treated as singular: the data cannot tell the parameters in that direction apart.
constexpr double singular_share = 1e-10;

std::string format(const char* pattern, double a, double b = 0.0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// The model in the form that is linear in the amplitudes and well conditioned: time is
// measured from the middle of the record, and each component is a sine and a cosine term,
//   y = offset + sum_k a_k sin(w_k tau) + b_k cos(w_k tau),  tau = t - t_mid,
// so amp = hypot(a, b) and phase = w t_mid - atan2(b, a). Components left out of the fit have
// a = b = 0 and no parameters.
struct Model {
    double t_mid = 0.0;
    bool fit_frequencies = true;
    bool fit_offset = true;
    std::vector<double> a, b, w;
    std::vector<char> in_fit;
    double offset = 0.0;
    std::vector<int> first;  // index of a component's first parameter, -1 when left out
    int offset_index = -1;
    int n_parameters = 0;

    int per_component() const { return fit_frequencies ? 3 : 2; }

    void number_parameters() {
        n_parameters = 0;
        first.assign(a.size(), -1);
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!in_fit[k]) continue;
            first[k] = n_parameters;
            n_parameters += per_component();
        }
        offset_index = fit_offset ? n_parameters++ : -1;
    }

    double value(double t) const {
        double tau = t - t_mid;
        double v = offset;
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!in_fit[k]) continue;
            v += a[k] * std::sin(w[k] * tau) + b[k] * std::cos(w[k] * tau);
        }
        return v;
    }

    void step(const Eigen::VectorXd& delta) {
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (first[k] < 0) continue;
            a[k] += delta[first[k]];
            b[k] += delta[first[k] + 1];
            if (fit_frequencies) w[k] += delta[first[k] + 2];
        }
        if (offset_index >= 0) offset += delta[offset_index];
    }
};

// The row ranges that the pool's jobs take.
struct Rows {
    std::size_t first, last;
};
Rows rows_of(int job, int jobs, std::size_t n) {
    return {n * static_cast<std::size_t>(job) / static_cast<std::size_t>(jobs),
            n * static_cast<std::size_t>(job + 1) / static_cast<std::size_t>(jobs)};
}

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

// The normal equations at the model: the lower triangle of J^T J into normal[0], J^T r into
// gradient, and the sum of squared residuals. normal[1..] take the other jobs' shares and are
// free again on return.
double accumulate_normal(const Model& model, std::span<const double> times,
                         std::span<const double> values, WorkerPool& pool,
                         std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient) {
    const int jobs = pool.size();
    const int p = model.n_parameters;
    std::vector<Eigen::VectorXd> gradients(static_cast<std::size_t>(jobs), Eigen::VectorXd::Zero(p));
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
                double tau = times[start + i] - model.t_mid;
                double v = model.offset;
                for (std::size_t k = 0; k < model.a.size(); ++k) {
                    if (model.first[k] < 0) continue;
                    double s = std::sin(model.w[k] * tau), c = std::cos(model.w[k] * tau);
                    v += model.a[k] * s + model.b[k] * c;
                    int q = model.first[k];
                    jt(q, i) = s;
                    jt(q + 1, i) = c;
                    if (model.fit_frequencies) jt(q + 2, i) = tau * (model.a[k] * c - model.b[k] * s);
                }
                if (model.offset_index >= 0) jt(model.offset_index, i) = 1.0;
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

// Column scale of the normal matrix: the root of its diagonal, 1 where that is zero.
Eigen::VectorXd column_scale(const Eigen::MatrixXd& normal) {
    Eigen::VectorXd d = normal.diagonal().cwiseSqrt();
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        if (!(d[i] > 0.0) || !std::isfinite(d[i])) d[i] = 1.0;
    }
    return d;
}

// Scaled normal matrix D^-1 N D^-1 + lambda I into the lower triangle of `work`.
void scaled_into(const Eigen::MatrixXd& normal, const Eigen::VectorXd& d, double lambda,
                 Eigen::MatrixXd& work) {
    const Eigen::Index p = normal.rows();
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index i = j; i < p; ++i) work(i, j) = normal(i, j) / (d[i] * d[j]);
        work(j, j) += lambda;
    }
}

double wrap_phase(double phase) {
    double p = std::fmod(phase, two_pi);
    if (p < 0.0) p += two_pi;
    if (p >= two_pi) p = 0.0;
    return p;
}

// The band of component k (from 0), unknown beyond the parameter file's cases.
Band band_of(std::span<const Band> bands, std::size_t k) { return k < bands.size() ? bands[k] : Band{}; }

// Where a component's start is unusable, the reason; empty when it can be used as it stands.
std::string unusable_reason(const Component& c, const Band& band) {
    if (!std::isfinite(c.amp) || !std::isfinite(c.omega) || !std::isfinite(c.phase)) {
        return "the search's values are not finite";
    }
    if (c.amp == 0.0) return "the search's amplitude is 0";
    double hz = c.omega / two_pi;
    if (!(hz > 0.0)) return "the search's frequency is not above 0 Hz";
    if (band.known && (hz < band.low || hz > band.high)) return "the search's frequency is outside its band";
    return {};
}

// The highest peak of the least-squares amplitude spectrum of `residual` between lo and hi
// (Hz), on a grid of a tenth of 1/T. Returns 0 when the range holds no grid frequency.
double spectrum_peak(std::span<const double> times, std::span<const double> residual,
                     const Sampling& sampling, double lo, double hi, WorkerPool& pool) {
    double df = 1.0 / (10.0 * sampling.span);
    lo = std::max(lo, df);
    if (sampling.even) hi = std::min(hi, sampling.nyquist);
    if (!(hi >= lo)) return 0.0;
    if (sampling.even) {
        Spectrum s = amplitude_spectrum(times, residual, hi, 10, pool);
        double best = -1.0, best_f = 0.0;
        for (std::size_t j = 1; j < s.amplitude.size(); ++j) {
            double f = static_cast<double>(j) * s.df;
            if (f >= lo && f <= hi && s.amplitude[j] > best) {
                best = s.amplitude[j];
                best_f = f;
            }
        }
        return best > 0.0 ? best_f : 0.0;
    }
    std::vector<double> amps(static_cast<std::size_t>((hi - lo) / df) + 1);
    least_squares_amplitudes(times, residual, lo, df, amps, pool);
    std::size_t j = static_cast<std::size_t>(std::max_element(amps.begin(), amps.end()) - amps.begin());
    return amps[j] > 0.0 ? lo + static_cast<double>(j) * df : 0.0;
}

// Mean of the residual's amplitude spectrum within +-10/T of each frequency.
std::vector<double> noise_levels(std::span<const double> times, std::span<const double> residual,
                                 const Sampling& sampling, const std::vector<double>& freqs,
                                 WorkerPool& pool) {
    std::vector<double> levels(freqs.size(), nan);
    double half = 10.0 / sampling.span;
    if (sampling.even) {
        Spectrum s = amplitude_spectrum(times, residual, sampling.nyquist, 10, pool);
        // Only the bins of each window are visited: many components over a fine grid would
        // otherwise cost components x bins.
        const double last_bin = static_cast<double>(s.amplitude.size() - 1);
        for (std::size_t k = 0; k < freqs.size(); ++k) {
            if (!std::isfinite(freqs[k])) continue;
            double from = std::max(1.0, std::ceil((freqs[k] - half) / s.df));
            double to = std::min(last_bin, std::floor((freqs[k] + half) / s.df));
            double sum = 0.0;
            int count = 0;
            for (double j = from; j <= to; ++j) {
                sum += s.amplitude[static_cast<std::size_t>(j)];
                ++count;
            }
            if (count > 0) levels[k] = sum / count;
        }
        return levels;
    }
    // Uneven times: the window on a grid of a quarter of 1/T, 81 frequencies.
    double mean = 0.0;
    for (double r : residual) mean += r;
    mean /= static_cast<double>(residual.size());
    std::vector<double> centred(residual.begin(), residual.end());
    for (double& r : centred) r -= mean;
    double df = 0.25 / sampling.span;
    std::vector<double> amps(81);
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        if (!std::isfinite(freqs[k])) continue;
        double f0 = freqs[k] - half;
        least_squares_amplitudes(times, centred, f0, df, amps, pool);
        double sum = 0.0;
        int count = 0;
        for (std::size_t j = 0; j < amps.size(); ++j) {
            if (f0 + static_cast<double>(j) * df > 0.0) {
                sum += amps[j];
                ++count;
            }
        }
        if (count > 0) levels[k] = sum / count;
    }
    return levels;
}

struct Solution {
    int normal_passes = 0;
    double normal_seconds = 0.0;
    int iterations = 0;
    bool converged = false;
    std::string reason;
    double ssr = 0.0;
};

// Levenberg-Marquardt on the column-scaled normal equations, from the model as it stands, for
// the parameters it numbers. On return normal[0] holds J^T J at the solution; the other jobs'
// shares are reused as the work matrix of the damped solve.
Solution levenberg_marquardt(Model& model, std::span<const double> times,
                             std::span<const double> values, WorkerPool& pool, int max_iterations,
                             std::vector<Eigen::MatrixXd>& normal, Eigen::VectorXd& gradient) {
    const int p = model.n_parameters;
    for (auto& m : normal) m.resize(p, p);
    Eigen::MatrixXd& work = normal[1];
    gradient.resize(p);
    Solution result;
    auto timed_accumulate = [&] {
        auto begin = std::chrono::steady_clock::now();
        double sum = accumulate_normal(model, times, values, pool, normal, gradient);
        result.normal_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++result.normal_passes;
        return sum;
    };
    double ssr = timed_accumulate();
    const double dof = static_cast<double>(times.size()) - p;
    double lambda = 1e-6;
    result.reason = "the iteration limit was reached";
    for (int iteration = 1; iteration <= max_iterations && p > 0; ++iteration) {
        result.iterations = iteration;
        if (!std::isfinite(ssr)) {
            result.reason = "the sum of squares is not a finite number";
            break;
        }
        if (ssr == 0.0) {
            result.converged = true;
            result.reason = "the model fits exactly";
            break;
        }
        Eigen::VectorXd d = column_scale(normal[0]);
        Eigen::VectorXd delta;
        double new_ssr = 0.0;
        bool accepted = false;
        while (lambda <= 1e12) {
            scaled_into(normal[0], d, lambda, work);
            Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> ldlt(work);
            delta = ldlt.solve(gradient.cwiseQuotient(d)).cwiseQuotient(d);
            if (ldlt.info() == Eigen::Success && delta.allFinite()) {
                Model trial = model;
                trial.step(delta);
                new_ssr = sum_of_squares(trial, times, values, pool);
                if (new_ssr < ssr) {
                    accepted = true;
                    break;
                }
            }
            lambda *= 10.0;
        }
        if (!accepted) {
            // No step, however short, lowers the sum: the model sits at its minimum.
            result.converged = true;
            result.reason = "no step lowers the sum of squares";
            break;
        }
        lambda = std::max(lambda * 0.1, 1e-12);
        // Each step against a lower bound of its parameter's standard deviation, s / sqrt(N_ii).
        bool small_steps = true;
        double s2 = new_ssr / dof;
        for (int i = 0; i < p && small_steps; ++i) {
            double sd_floor = std::sqrt(s2 / normal[0](i, i));
            small_steps = std::abs(delta[i]) < 1e-6 * sd_floor || !(normal[0](i, i) > 0.0);
        }
        double relative = (ssr - new_ssr) / ssr;
        model.step(delta);
        ssr = timed_accumulate();
        if (relative < 1e-12) {
            result.converged = true;
            result.reason = "the sum of squares changed by less than 1e-12 of itself";
            break;
        }
        if (small_steps) {
            result.converged = true;
            result.reason = "every step was below 1e-6 of its standard deviation";
            break;
        }
    }
    if (p == 0) {
        result.converged = true;
        result.reason = "there is nothing to fit";
    }
    result.ssr = ssr;
    return result;
}

}  // namespace

double refined_value(const RefineResult& result, double t) {
    double v = result.offset;
    for (const RefinedComponent& c : result.components) {
        if (c.amp != 0.0) v += c.amp * std::sin(two_pi * c.freq_hz * t - c.phase);
    }
    return v;
}

bool refine(std::span<const double> times, std::span<const double> values,
            std::span<const Component> start, std::span<const Band> bands,
            const RefineOptions& options, WorkerPool& pool, RefineResult& result,
            std::string& error) {
    const std::size_t n = times.size();
    const std::size_t n_components = start.size();
    result = RefineResult{};
    result.n_points = static_cast<int>(n);
    result.components.resize(n_components);

    Sampling sampling = describe_sampling(times);
    if (n < 2 || !(sampling.span > 0.0)) {
        error = "the signal needs at least 2 points at increasing times";
        return false;
    }

    Model model;
    model.t_mid = 0.5 * (sampling.t_first + sampling.t_last);
    model.fit_frequencies = !options.hold_frequencies;
    model.fit_offset = options.offset;
    model.a.assign(n_components, 0.0);
    model.b.assign(n_components, 0.0);
    model.w.assign(n_components, 0.0);
    model.in_fit.assign(n_components, 0);

    // The search's own misfit, before anything changes.
    {
        double ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double v = values[i];
            for (const Component& c : start) v -= c.amp * std::sin(c.omega * times[i] - c.phase);
            ss += v * v;
        }
        result.rms_before = std::sqrt(ss / static_cast<double>(n));
    }

    if (options.offset) {
        double mean = 0.0;
        for (double v : values) mean += v;
        model.offset = mean / static_cast<double>(n);
    }

    // Usable starts first, then new starts for the rest, each from the signal less the offset
    // and every component started so far.
    std::vector<std::string> reasons(n_components);
    for (std::size_t k = 0; k < n_components; ++k) {
        Band band = band_of(bands, k);
        reasons[k] = unusable_reason(start[k], band);
        if (!reasons[k].empty()) continue;
        const Component& c = start[k];
        double theta = c.omega * model.t_mid - c.phase;
        model.a[k] = c.amp * std::cos(theta);
        model.b[k] = c.amp * std::sin(theta);
        model.w[k] = c.omega;
        model.in_fit[k] = 1;
    }
    std::vector<double> residual(n);
    for (std::size_t k = 0; k < n_components; ++k) {
        if (reasons[k].empty()) continue;
        Band band = band_of(bands, k);
        double lo = band.known ? band.low : 0.0;
        double hi = band.known ? band.high : sampling.nyquist;
        for (std::size_t i = 0; i < n; ++i) residual[i] = values[i] - model.value(times[i]);
        double hz = spectrum_peak(times, residual, sampling, lo, hi, pool);
        RefinedComponent& out = result.components[k];
        if (hz > 0.0) {
            SineFit fit = fit_sine(times, residual, model.t_mid, hz);
            if (fit.amplitude() > 0.0 && std::isfinite(fit.amplitude())) {
                model.a[k] = fit.a;
                model.b[k] = fit.b;
                model.w[k] = two_pi * hz;
                model.in_fit[k] = 1;
                out.notes.push_back(reasons[k] + format("; started again at %.6g Hz", hz));
                continue;
            }
        }
        out.in_fit = false;
        out.notes.push_back(reasons[k] + "; no peak in its band to start from, left out at 0");
    }

    model.number_parameters();
    const int p = model.n_parameters;
    result.n_parameters = p;
    if (static_cast<std::size_t>(p) >= n) {
        error = std::to_string(n) + " points cannot determine " + std::to_string(p) +
                " parameters with uncertainties: more points than parameters are needed";
        return false;
    }

    // First the amplitudes, phases and offset at the search's frequencies: a linear problem,
    // solved in a step or two. A weak component's amplitude and phase from the search can be
    // far off, and all parameters at once from there may walk to another peak. Then all.
    const int jobs = pool.size();
    std::vector<Eigen::MatrixXd> normal(static_cast<std::size_t>(std::max(jobs, 2)));
    Eigen::VectorXd gradient;
    int budget = options.max_iterations;
    if (model.fit_frequencies) {
        model.fit_frequencies = false;
        model.number_parameters();
        Solution linear = levenberg_marquardt(model, times, values, pool, budget, normal, gradient);
        budget -= linear.iterations;
        result.iterations = linear.iterations;
        result.normal_passes = linear.normal_passes;
        result.normal_seconds = linear.normal_seconds;
        model.fit_frequencies = true;
        model.number_parameters();
    }
    Solution solution = levenberg_marquardt(model, times, values, pool, budget, normal, gradient);
    result.iterations += solution.iterations;
    result.normal_passes += solution.normal_passes;
    result.normal_seconds += solution.normal_seconds;
    result.converged = solution.converged;
    result.stop_reason = solution.reason;
    const double ssr = solution.ssr;
    const double dof = static_cast<double>(n) - p;
    Eigen::MatrixXd& work = normal[1];
    result.rms_after = std::sqrt(ssr / static_cast<double>(n));

    // Covariance s^2 (J^T J)^-1 in the scaled form S = D^-1 N D^-1. Directions in which S is
    // singular are directions the data cannot tell apart: their parameters get no deviation.
    // S is factored in place, in the work matrix; only a singular S costs more memory.
    const double s2 = ssr / dof;
    Eigen::VectorXd d = column_scale(normal[0]);
    scaled_into(normal[0], d, 0.0, work);
    std::vector<char> singular(static_cast<std::size_t>(p), 0);
    std::vector<std::vector<int>> tied(n_components);  // components each cannot be told from
    Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> factor(work);
    bool regular = p == 0 || (factor.info() == Eigen::Success &&
                              factor.vectorD().minCoeff() > singular_share);
    Eigen::MatrixXd reduced;
    std::optional<Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower>> reduced_factor;
    if (!regular) {
        scaled_into(normal[0], d, 0.0, work);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(
            Eigen::MatrixXd(work.selfadjointView<Eigen::Lower>()));
        const Eigen::VectorXd& values_s = eigen.eigenvalues();
        double largest = values_s.cwiseAbs().maxCoeff();
        std::vector<int> owner(static_cast<std::size_t>(p), -1);
        for (std::size_t k = 0; k < n_components; ++k) {
            for (int q = 0; model.first[k] >= 0 && q < model.per_component(); ++q) {
                owner[static_cast<std::size_t>(model.first[k] + q)] = static_cast<int>(k);
            }
        }
        for (int e = 0; e < p; ++e) {
            if (values_s[e] > singular_share * largest) continue;
            std::vector<int> members;
            for (int i = 0; i < p; ++i) {
                if (std::abs(eigen.eigenvectors()(i, e)) <= 0.1) continue;
                singular[static_cast<std::size_t>(i)] = 1;
                int k = owner[static_cast<std::size_t>(i)];
                if (k >= 0 && std::find(members.begin(), members.end(), k) == members.end()) {
                    members.push_back(k);
                }
            }
            for (int k : members) {
                auto& list = tied[static_cast<std::size_t>(k)];
                for (int other : members) {
                    if (other != k && std::find(list.begin(), list.end(), other) == list.end()) {
                        list.push_back(other);
                    }
                }
            }
        }
        // A component with any singular parameter has none determined.
        for (std::size_t k = 0; k < n_components; ++k) {
            if (model.first[k] < 0) continue;
            bool any = false;
            for (int q = 0; q < model.per_component(); ++q) any = any || singular[model.first[k] + q];
            for (int q = 0; any && q < model.per_component(); ++q) singular[model.first[k] + q] = 1;
        }
    }
    std::vector<int> kept;
    for (int i = 0; i < p; ++i) {
        if (!singular[static_cast<std::size_t>(i)]) kept.push_back(i);
    }
    const int m = static_cast<int>(kept.size());
    std::vector<int> position(static_cast<std::size_t>(p), -1);
    for (int i = 0; i < m; ++i) position[static_cast<std::size_t>(kept[i])] = i;
    if (!regular) {
        reduced.resize(m, m);
        for (int j = 0; j < m; ++j) {
            for (int i = j; i < m; ++i) reduced(i, j) = work(kept[i], kept[j]);
        }
        reduced_factor.emplace(reduced);
    }
    auto solve = [&](const Eigen::MatrixXd& rhs) -> Eigen::MatrixXd {
        return regular ? Eigen::MatrixXd(factor.solve(rhs)) : Eigen::MatrixXd(reduced_factor->solve(rhs));
    };

    // Only the blocks of the inverse within a component (and the offset's diagonal) are
    // needed: group_inverse(j, q) is S^-1 at (first parameter of j's group + q, j).
    auto group_first = [&](int i) {
        if (i == model.offset_index) return i;
        return i - i % model.per_component();
    };
    Eigen::MatrixXd group_inverse = Eigen::MatrixXd::Constant(p, 3, nan);
    constexpr int batch = 64;
    for (int c0 = 0; c0 < m; c0 += batch) {
        int count = std::min(batch, m - c0);
        Eigen::MatrixXd unit = Eigen::MatrixXd::Zero(m, count);
        for (int j = 0; j < count; ++j) unit(c0 + j, j) = 1.0;
        Eigen::MatrixXd columns = solve(unit);
        for (int j = 0; j < count; ++j) {
            int param = kept[static_cast<std::size_t>(c0 + j)];
            int first_param = group_first(param);
            int size = param == model.offset_index ? 1 : model.per_component();
            for (int q = 0; q < size; ++q) {
                int row = position[static_cast<std::size_t>(first_param + q)];
                if (row >= 0) group_inverse(param, q) = columns(row, j);
            }
        }
    }
    auto covariance = [&](int i, int j) {  // of parameters i and j of one group
        return s2 * group_inverse(j, i - group_first(j)) / (d[i] * d[j]);
    };

    std::vector<double> freqs(n_components, nan);
    for (std::size_t k = 0; k < n_components; ++k) {
        RefinedComponent& out = result.components[k];
        if (!out.in_fit) {
            Band band = band_of(bands, k);
            out.freq_hz = band.known ? 0.5 * (band.low + band.high) : start[k].omega / two_pi;
            out.amp_sd = out.freq_hz_sd = out.phase_sd = out.snr = nan;
            continue;
        }
        double a = model.a[k], b = model.b[k], w = model.w[k];
        double amp = std::hypot(a, b);
        double sign = w < 0.0 ? -1.0 : 1.0;  // a negative frequency is the same sine mirrored
        out.amp = amp;
        out.freq_hz = sign * w / two_pi;
        out.phase = wrap_phase(sign * (w * model.t_mid - std::atan2(b, a)));
        freqs[k] = out.freq_hz;
        int q = model.first[k];
        if (singular[static_cast<std::size_t>(q)]) {
            out.amp_sd = out.freq_hz_sd = out.phase_sd = nan;
            std::string names;
            for (int other : tied[k]) names += (names.empty() ? "" : " and ") + std::to_string(other + 1);
            out.notes.push_back(names.empty() ? "the data cannot determine it"
                                              : "cannot be told apart from component " + names);
            continue;
        }
        // (amp, f, phase) from (a, b, w): the gradient of each, then G C G^T.
        const int per = model.per_component();
        Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
        for (int i = 0; i < per; ++i) {
            for (int j = 0; j < per; ++j) c(i, j) = covariance(q + i, q + j);
        }
        Eigen::Matrix3d g;
        g << a / amp, b / amp, 0.0,                          //
            0.0, 0.0, 1.0 / two_pi,                          //
            b / (amp * amp), -a / (amp * amp), model.t_mid;  //
        Eigen::Matrix3d v = g * c * g.transpose();
        out.amp_sd = std::sqrt(v(0, 0));
        out.freq_hz_sd = std::sqrt(v(1, 1));
        out.phase_sd = std::sqrt(v(2, 2));
    }
    if (model.offset_index >= 0) {
        result.offset = model.offset;
        result.offset_sd = singular[static_cast<std::size_t>(model.offset_index)]
                               ? nan
                               : std::sqrt(covariance(model.offset_index, model.offset_index));
    }

    // Notes on the solution, and the S/N against the final residual's spectrum.
    double resolution = 1.0 / sampling.span;
    for (std::size_t k = 0; k < n_components; ++k) {
        RefinedComponent& out = result.components[k];
        if (!out.in_fit) continue;
        Band band = band_of(bands, k);
        if (band.known && (out.freq_hz < band.low || out.freq_hz > band.high)) {
            out.notes.push_back(format("ended outside its band of %.6g to %.6g Hz", band.low, band.high));
        }
        if (out.amp < 3.0 * out.amp_sd) out.notes.push_back("not significant: amplitude under 3 sd");
        for (std::size_t j = 0; j < n_components; ++j) {
            if (j == k || !result.components[j].in_fit) continue;
            if (std::abs(result.components[j].freq_hz - out.freq_hz) < resolution) {
                out.notes.push_back("within 1/T of component " + std::to_string(j + 1));
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) residual[i] = values[i] - model.value(times[i]);
    std::vector<double> levels = noise_levels(times, residual, sampling, freqs, pool);
    for (std::size_t k = 0; k < n_components; ++k) {
        RefinedComponent& out = result.components[k];
        if (out.in_fit) out.snr = out.amp / levels[k];
    }
    if (!result.converged) {
        for (RefinedComponent& out : result.components) out.notes.push_back("not converged");
    }
    return true;
}

}  // namespace wavetrak
