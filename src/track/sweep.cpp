#include "track/sweep.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "identify/adequacy.h"
#include "refine/notes.h"
#include "spectrum/false_alarm.h"
#include "spectrum/local_noise.h"
#include "spectrum/sampling.h"

namespace wavetrak {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// A component's parameters: a, b, the angular frequency, its rate and the envelope's (the
// amplitude's relative rate, or the decay), in time scaled by the window's half span.
constexpr int per_component = 5;

// Where each fitted component's parameters start (-1 where it is left out), then the offset's
// and the trend's.
struct Layout {
    std::vector<int> first;
    int offset = 0;
    int trend = 0;
    int size = 0;
    bool decay = false;
    double t_mid = 0.0, half = 1.0;
    // Where harmonics are tied to their fundamental (a harmonic series, or a shaft's orders):
    // the parameters as this map of the free ones (each harmonic's frequency and rate n times
    // the fundamental's); empty where nothing is tied.
    Eigen::MatrixXd tie;
    int free() const { return tie.size() == 0 ? size : static_cast<int>(tie.cols()); }

    double x(double t) const { return (t - t_mid) / half; }
};

// Each harmonic's frequency and rate tied to its fundamental's, n times them; a held line's
// not fitted (a row of zeros).
void tie_harmonics(const RefineResult& fit, std::span<const char> held, Layout& layout) {
    int fundamental = -1;
    bool any = false;
    for (std::size_t k = 0; k < fit.components.size(); ++k) {
        if (layout.first[k] < 0) continue;
        if (fit.components[k].harmonic == 1) fundamental = layout.first[k];
        any = any || fit.components[k].harmonic > 1 || (k < held.size() && held[k] != 0);
    }
    if (!any) return;
    const auto size = static_cast<std::size_t>(layout.size);
    // Each parameter's free column (-1: held), and its factor.
    std::vector<int> column(size, 0);
    std::vector<double> factor(size, 1.0);
    std::vector<int> owner(size, -1);  // the fundamental's parameter a harmonic's follows
    for (std::size_t k = 0; k < fit.components.size(); ++k) {
        const int j = layout.first[k];
        if (j < 0) continue;
        const bool is_held = k < held.size() && held[k] != 0;
        const int n = fit.components[k].harmonic;
        for (int slot : {2, 3}) {
            const auto i = static_cast<std::size_t>(j + slot);
            if (is_held) column[i] = -1;
            if (!is_held && n > 1 && fundamental >= 0) owner[i] = fundamental + slot, factor[i] = n;
        }
    }
    int free = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (column[i] == 0 && owner[i] < 0) column[i] = free++;
    for (std::size_t i = 0; i < size; ++i)
        if (owner[i] >= 0) column[i] = column[static_cast<std::size_t>(owner[i])];
    layout.tie = Eigen::MatrixXd::Zero(layout.size, free);
    for (std::size_t i = 0; i < size; ++i)
        if (column[i] >= 0) layout.tie(static_cast<Eigen::Index>(i), column[i]) = factor[i];
}

Layout layout_of(const RefineResult& fit, bool decay, int trend, std::span<const char> held) {
    Layout layout;
    layout.decay = decay;
    layout.trend = trend;
    for (const RefinedComponent& c : fit.components) {
        layout.first.push_back(c.in_fit ? layout.size : -1);
        if (c.in_fit) layout.size += per_component;
    }
    layout.offset = layout.size;
    layout.size += 1 + trend;
    tie_harmonics(fit, held, layout);
    return layout;
}

// The component whose parameters start at j, at time t.
double component_value(const Layout& layout, const Eigen::VectorXd& p, int j, double t) {
    const double u = layout.x(t);
    const double theta = p[j + 2] * u + 0.5 * p[j + 3] * u * u;
    const double envelope = layout.decay ? std::exp(-p[j + 4] * u) : 1.0 + p[j + 4] * u;
    return envelope * (p[j] * std::sin(theta) + p[j + 1] * std::cos(theta));
}

// The model's values at the points (and, with `jacobian`, its derivatives) into `model`.
void evaluate(const Layout& layout, const Eigen::VectorXd& p, std::span<const double> times,
              Eigen::VectorXd& model, Eigen::MatrixXd* jacobian) {
    const auto n = static_cast<Eigen::Index>(times.size());
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = layout.x(times[static_cast<std::size_t>(i)]);
        double v = p[layout.offset], power = 1.0;
        if (jacobian != nullptr) (*jacobian)(i, layout.offset) = 1.0;
        for (int d = 1; d <= layout.trend; ++d) {
            power *= u;
            v += p[layout.offset + d] * power;
            if (jacobian != nullptr) (*jacobian)(i, layout.offset + d) = power;
        }
        for (int j : layout.first) {
            if (j < 0) continue;
            const double a = p[j], b = p[j + 1];
            const double theta = p[j + 2] * u + 0.5 * p[j + 3] * u * u;
            const double s = std::sin(theta), c = std::cos(theta);
            const double wave = a * s + b * c, turn = a * c - b * s;
            const double envelope = layout.decay ? std::exp(-p[j + 4] * u) : 1.0 + p[j + 4] * u;
            v += envelope * wave;
            if (jacobian == nullptr) continue;
            auto row = jacobian->row(i);
            row[j] = envelope * s;
            row[j + 1] = envelope * c;
            row[j + 2] = envelope * turn * u;
            row[j + 3] = 0.5 * envelope * turn * u * u;
            row[j + 4] = layout.decay ? -u * envelope * wave : u * wave;
        }
        model[i] = v;
    }
}

// The sum of squares of values less the model at p, the residual into `residual`.
double misfit_at(const Layout& layout, const Eigen::VectorXd& p, std::span<const double> times,
                 const Eigen::VectorXd& y, Eigen::VectorXd& residual, Eigen::MatrixXd* jacobian) {
    evaluate(layout, p, times, residual, jacobian);
    residual = y - residual;
    return residual.squaredNorm();
}

// The tied parameters made what the tie makes them from the free ones (each free one read
// where it stands alone, factor 1); held ones left as they are.
void hold_tie(const Layout& layout, Eigen::VectorXd& p) {
    if (layout.tie.size() == 0) return;
    Eigen::VectorXd free(layout.tie.cols());
    for (Eigen::Index c = layout.tie.cols() - 1; c >= 0; --c) {
        for (Eigen::Index i = layout.tie.rows() - 1; i >= 0; --i)
            if (layout.tie(i, c) == 1.0) free[c] = p[i];
    }
    for (Eigen::Index i = 0; i < layout.tie.rows(); ++i) {
        Eigen::Index c = 0;
        if (layout.tie.row(i).maxCoeff(&c) > 1.0) p[i] = layout.tie(i, c) * free[c];
    }
}

// The steady answer (phases at t_mid) and the rates as the sweep's parameters.
void start_parameters(const Layout& layout, const RefineResult& fit, const SweepStart& from,
                      Eigen::VectorXd& p) {
    p.setZero(layout.size);
    for (std::size_t k = 0; k < fit.components.size(); ++k) {
        const int j = layout.first[k];
        if (j < 0) continue;
        const RefinedComponent& c = fit.components[k];
        // amp sin(w tau - phase) = a sin(w tau) + b cos(w tau).
        p[j] = c.amp * std::cos(-c.phase);
        p[j + 1] = c.amp * std::sin(-c.phase);
        const bool held = k < from.held.size() && from.held[k] != 0;
        const double hz = held ? from.predicted[k] : c.freq_hz;
        p[j + 2] = two_pi * hz * layout.half;
        const double rate =
            k < from.rates.size() && std::isfinite(from.rates[k]) ? two_pi * from.rates[k] : 0.0;
        p[j + 3] = rate * layout.half * layout.half;
        const double decay = std::isfinite(c.decay) ? std::max(c.decay, 0.0) : 0.0;
        p[j + 4] = layout.decay ? decay * layout.half : 0.0;
    }
    p[layout.offset] = fit.offset;
    for (int d = 1; d <= layout.trend && d <= static_cast<int>(fit.trend.size()); ++d)
        p[layout.offset + d] = fit.trend[static_cast<std::size_t>(d - 1)];
    hold_tie(layout, p);
}

// Whether component k's answer in `p` is in doubt: the fit did not converge, or its frequency
// lies more than 0.25/W from where its track predicts it.
bool in_doubt(const Layout& layout, const Eigen::VectorXd& p, std::size_t k, bool converged,
              std::span<const double> predicted) {
    const int j = layout.first[k];
    if (j < 0) return false;
    if (!converged) return true;
    if (k >= predicted.size() || !std::isfinite(predicted[k])) return false;
    const double hz = p[j + 2] / (two_pi * layout.half);
    return std::abs(hz - predicted[k]) * 2.0 * layout.half > 0.25;
}

// Component j's line searched over a grid about (centre, rate) in the scaled parameters: the
// frequency within +-1/W in steps of 1/(8 W), the rate within +-1/W^2 in steps of 1/(16 W^2); at
// each the sweep's sum of what the others leave, `own`, against exp(-i theta); the best into
// p's a, b, frequency and rate.
void grid_search(const Layout& layout, std::span<const double> times, const Eigen::VectorXd& own,
                 double centre, double rate, int j, SweepWork& work, Eigen::VectorXd& p) {
    constexpr int steps = 8;
    const double pi = 0.5 * two_pi;
    const double w_step = pi / steps, r_step = 0.5 * pi / steps;
    const auto n = static_cast<std::size_t>(own.size());
    work.turns.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        work.turns[i] = std::polar(1.0, -w_step * layout.x(times[i]));
    double best = -1.0;
    for (int r = -steps; r <= steps; ++r) {
        const double big_r = rate + r * r_step;
        std::array<std::complex<double>, 2 * steps + 1> sums{};
        for (std::size_t i = 0; i < n; ++i) {
            const double u = layout.x(times[i]);
            std::complex<double> z =
                own[static_cast<Eigen::Index>(i)] *
                std::polar(1.0, -((centre - steps * w_step) * u + 0.5 * big_r * u * u));
            for (std::complex<double>& sum : sums) {
                sum += z;
                z *= work.turns[i];
            }
        }
        for (int f = 0; f <= 2 * steps; ++f) {
            const double power = std::norm(sums[static_cast<std::size_t>(f)]);
            if (!(power > best)) continue;
            best = power;
            const std::complex<double> mean =
                sums[static_cast<std::size_t>(f)] / static_cast<double>(n);
            p[j] = -2.0 * mean.imag(), p[j + 1] = 2.0 * mean.real();
            p[j + 2] = centre + (f - steps) * w_step, p[j + 3] = big_r;
        }
    }
    if (!layout.decay) p[j + 4] = 0.0;
}

// The start for a second try where components of the first answer (work.parameters, its
// residual work.residual) are in doubt: each such component searched on a grid about where its
// track predicts it (grid_search), the others as answered, into `p`; false where none is in doubt.
bool grid_start(const Layout& layout, std::span<const double> times, const SweepStart& from,
                bool converged, SweepWork& work, Eigen::VectorXd& p) {
    bool any = false;
    const std::span<const double> predicted = from.predicted;
    for (std::size_t k = 0; k < layout.first.size(); ++k) {
        if (k < from.held.size() && from.held[k] != 0) continue;
        if (!in_doubt(layout, work.parameters, k, converged, predicted)) continue;
        if (!any) p = work.parameters;
        any = true;
        const int j = layout.first[k];
        // What the others leave: the residual with this component put back.
        work.own = work.residual;
        for (std::size_t i = 0; i < times.size(); ++i)
            work.own[static_cast<Eigen::Index>(i)] +=
                component_value(layout, work.parameters, j, times[i]);
        const bool known = k < predicted.size() && std::isfinite(predicted[k]);
        const double centre = known ? two_pi * predicted[k] * layout.half : work.parameters[j + 2];
        grid_search(layout, times, work.own, centre, work.parameters[j + 3], j, work, p);
    }
    hold_tie(layout, p);
    return any;
}

// The normal equations of the free parameters at work.parameters: J^T J and J^T r, through the
// tie where harmonics are tied.
void form_normal(const Layout& layout, SweepWork& work) {
    if (layout.tie.size() == 0) {
        work.normal.noalias() = work.jacobian.transpose() * work.jacobian;
        work.gradient.noalias() = work.jacobian.transpose() * work.residual;
        return;
    }
    work.tied_jacobian.noalias() = work.jacobian * layout.tie;
    work.normal.noalias() = work.tied_jacobian.transpose() * work.tied_jacobian;
    work.gradient.noalias() = work.tied_jacobian.transpose() * work.residual;
}

// Levenberg-Marquardt from work.parameters; the minimum's residual in work.residual and its
// normal matrix in work.normal. Returns the iterations taken, negative where the limit cut
// them short.
int minimise(const Layout& layout, std::span<const double> times, const Eigen::VectorXd& y,
             int limit, SweepWork& work) {
    double rss = misfit_at(layout, work.parameters, times, y, work.residual, &work.jacobian);
    double lambda = 1e-3;
    for (int iteration = 1; iteration <= limit; ++iteration) {
        form_normal(layout, work);
        bool lowered = false;
        for (int attempt = 0; attempt < 12 && !lowered; ++attempt) {
            work.damped = work.normal;
            work.damped.diagonal() *= 1.0 + lambda;
            work.step = work.damped.ldlt().solve(work.gradient);
            if (layout.tie.size() == 0) {
                work.trial = work.parameters + work.step;
            } else {
                work.trial = work.parameters + layout.tie * work.step;
            }
            if (layout.decay) {
                for (int j : layout.first)
                    if (j >= 0) work.trial[j + 4] = std::max(work.trial[j + 4], 0.0);
            }
            const double trial_rss =
                misfit_at(layout, work.trial, times, y, work.trial_residual, nullptr);
            if (!(trial_rss <= rss)) {
                lambda *= 10.0;
                continue;
            }
            lowered = true;
            const double drop = rss - trial_rss;
            std::swap(work.parameters, work.trial);
            rss = trial_rss;
            lambda = std::max(lambda * 0.1, 1e-12);
            misfit_at(layout, work.parameters, times, y, work.residual, &work.jacobian);
            // Settled where the sum of squares falls by less than 1e-4 of a point's variance:
            // the parameters then move by a hundredth of their deviations or less.
            const double variance =
                rss / static_cast<double>(std::max<Eigen::Index>(y.size() - layout.free(), 1));
            if (drop <= 1e-4 * variance || rss == 0.0) {
                form_normal(layout, work);
                return iteration;
            }
        }
        if (!lowered) {
            form_normal(layout, work);
            return iteration;
        }
    }
    form_normal(layout, work);
    return -limit;
}

// The parameters the model is linear in (each component's a and b, the offset and the trend)
// solved for with the others as they stand.
void solve_linear(const Layout& layout, std::span<const double> times, const Eigen::VectorXd& y,
                  SweepWork& work) {
    Layout linear = layout;
    int free = 0;
    for (int j : layout.first)
        if (j >= 0) free += 2;
    free += 1 + layout.trend;
    linear.tie = Eigen::MatrixXd::Zero(layout.size, free);
    int column = 0;
    for (int j : layout.first) {
        if (j < 0) continue;
        linear.tie(j, column++) = 1.0;
        linear.tie(j + 1, column++) = 1.0;
    }
    for (int d = 0; d <= layout.trend; ++d) linear.tie(layout.offset + d, column++) = 1.0;
    // Linear: one step solves it; a second confirms.
    minimise(linear, times, y, 2, work);
}

// The component whose parameters start at j, summed over the points: its sum of squares.
double component_energy(const Layout& layout, const Eigen::VectorXd& p, int j,
                        std::span<const double> times) {
    double energy = 0.0;
    for (double t : times) {
        const double v = component_value(layout, p, j, t);
        energy += v * v;
    }
    return energy;
}

// The user's values of component k and their deviations (before the noise factor) from the
// parameters and their covariance.
SweepRates user_values(const Layout& layout, const Eigen::VectorXd& p, const Eigen::MatrixXd& cov,
                       int j, RefinedComponent& out) {
    const double h = layout.half;
    const double a = p[j], b = p[j + 1], amp = std::hypot(a, b);
    const auto at = [&](int r, int c) { return cov(j + r, j + c); };
    out.amp = amp;
    out.amp_sd = std::sqrt((a * a * at(0, 0) + 2 * a * b * at(0, 1) + b * b * at(1, 1))) / amp;
    const double pa = b / (amp * amp), pb = -a / (amp * amp);
    out.phase = std::fmod(-std::atan2(b, a) + 2.0 * two_pi, two_pi);
    out.phase_sd = std::sqrt(pa * pa * at(0, 0) + 2 * pa * pb * at(0, 1) + pb * pb * at(1, 1));
    out.freq_hz = p[j + 2] / (two_pi * h);
    out.freq_hz_sd = std::sqrt(at(2, 2)) / (two_pi * h);
    SweepRates rates;
    rates.freq_rate = p[j + 3] / (two_pi * h * h);
    rates.freq_rate_sd = std::sqrt(at(3, 3)) / (two_pi * h * h);
    if (layout.decay) {
        out.decay = p[j + 4] / h;
        out.decay_sd = std::sqrt(at(4, 4)) / h;
    } else {
        // amp (1 + g u): the amplitude's rate amp g / h, by the gradient of amp g over (a, b, g).
        const double g = p[j + 4];
        const Eigen::Vector3d grad(a / amp * g, b / amp * g, amp);
        Eigen::Matrix3d c;
        for (int r = 0; r < 3; ++r)
            for (int s = 0; s < 3; ++s) c(r, s) = at(r == 2 ? 4 : r, s == 2 ? 4 : s);
        rates.amp_rate = amp * g / h;
        rates.amp_rate_sd = std::sqrt(grad.dot(c * grad)) / h;
    }
    return rates;
}

// The residual's noise near each line and what rates the lines, as the steady refinement
// rates them.
NoiseEstimate sweep_noise(const Layout& layout, const RefineResult& fit,
                          std::span<const double> times, std::span<const double> values,
                          const SweepWork& work, double s2, const Sampling& sampling,
                          WorkerPool& pool) {
    const std::size_t count = fit.components.size();
    double strongest = 0.0;
    for (std::size_t k = 0; k < count; ++k)
        if (layout.first[k] >= 0) strongest = std::max(strongest, fit.components[k].amp);
    NoiseEstimate noise = record_bounds(count, strongest, values, sampling);
    noise.within_rounding.assign(count, 0);
    std::vector<double> centres, residual(work.residual.begin(), work.residual.end());
    std::vector<std::size_t> owners;
    for (std::size_t k = 0; k < count; ++k) {
        if (layout.first[k] < 0) continue;
        centres.push_back(std::abs(fit.components[k].freq_hz));
        owners.push_back(k);
    }
    const std::vector<double> lines = centres;
    centres.push_back(0.0);
    const std::vector<LocalNoise> local = local_noise(times, residual, centres, lines, pool);
    const auto n = static_cast<double>(times.size());
    const double width = effective_width(times, noise.lowest, sampling.nyquist);
    const double rss = s2 * (n - layout.free());
    for (std::size_t c = 0; c < owners.size(); ++c) {
        const std::size_t k = owners[c];
        noise.level[k] = local[c].count > 0 ? local[c].level : nan;
        noise.factor[k] = noise_factor(local[c], s2, n);
        noise.dof[k] = noise_dof(local[c]);
        if (centres[c] < noise.lowest) continue;
        const double energy = component_energy(layout, work.parameters, layout.first[k], times);
        noise.fap[k] =
            line_false_alarm(energy, rss, noise.factor[k], noise.dof[k], width,
                             static_cast<int>(times.size()), layout.free() - per_component);
    }
    noise.offset_factor = noise_factor(local.back(), s2, n);
    return noise;
}

// How well the sweep holds near each line: what its residual holds there beyond the noise
// (find_misfits of the residual against lines of amplitude 0 at the fitted frequencies) over the
// line's amplitude; a line where that is significant is noted, and is not significant where it
// is comparable to the line.
void judge_sweep(const Layout& layout, std::span<const double> times, const SweepWork& work,
                 const Sampling& sampling, WorkerPool& pool, RefineResult& fit) {
    if (!fit.converged()) return;
    Model lines;
    lines.t_mid = layout.t_mid;
    lines.half_span = layout.half;
    lines.fit_offset = false;
    for (std::size_t k = 0; k < fit.components.size(); ++k) {
        lines.a.push_back(0.0), lines.b.push_back(0.0), lines.lambda.push_back(0.0);
        lines.w.push_back(two_pi * fit.components[k].freq_hz);
        lines.in_fit.push_back(layout.first[k] >= 0 ? 1 : 0);
    }
    lines.number_parameters();
    const std::vector<double> residual(work.residual.begin(), work.residual.end());
    std::vector<double> amps;
    const std::vector<Misfit> misfits = find_misfits(lines, times, residual, sampling, pool,
                                                     static_cast<std::size_t>(-1), false, &amps);
    for (std::size_t k = 0; k < fit.components.size(); ++k) {
        RefinedComponent& c = fit.components[k];
        if (c.in_fit && c.amp > 0.0) c.adequacy = amps[k] / c.amp;
    }
    char text[200];
    for (const Misfit& misfit : misfits) {
        for (std::size_t k : misfit.components) {
            RefinedComponent& c = fit.components[k];
            std::snprintf(text, sizeof text,
                          "what the sweep leaves near it is %.3g times the noise: the line moves "
                          "otherwise than a sweep, or more lines lie near it",
                          misfit.excess);
            c.misfit = text;
            if (c.adequacy < comparable_misfit) {
                c.notes.push_back(holds_note(c.adequacy, c.misfit));
            } else {
                c.set_insignificant(Significance::model_fails, misfit_note(c.misfit));
            }
        }
    }
}

}  // namespace

std::vector<SweepRates> sweep_fit(std::span<const double> times, std::span<const double> values,
                                  const SweepStart& from, const RefineOptions& options,
                                  RefineResult& fit, SweepWork& work, WorkerPool& pool) {
    std::vector<SweepRates> out(fit.components.size());
    const Sampling sampling = describe_sampling(times);
    Layout layout = layout_of(fit, options.decay, std::max(options.trend, 0), from.held);
    layout.t_mid = fit.epoch;
    layout.half = std::max(0.5 * sampling.span, std::numeric_limits<double>::min());
    const auto n = static_cast<Eigen::Index>(times.size());
    if (n <= layout.free() || layout.size == 1 + layout.trend) return out;
    const Eigen::Map<const Eigen::VectorXd> y(values.data(), n);
    work.jacobian.resize(n, layout.size);
    work.residual.resize(n);
    work.trial_residual.resize(n);
    start_parameters(layout, fit, from, work.parameters);
    if (from.rough) solve_linear(layout, times, y, work);
    const int limit = std::max(options.max_iterations, 1);
    int taken = minimise(layout, times, y, limit, work);
    if (grid_start(layout, times, from, taken > 0, work, work.trial)) {
        work.kept_parameters = work.parameters;
        work.kept_residual = work.residual;
        work.kept_normal = work.normal;
        work.parameters = work.trial;
        const int other = minimise(layout, times, y, limit, work);
        if (work.residual.squaredNorm() < work.kept_residual.squaredNorm()) {
            taken = other;
        } else {
            work.parameters = work.kept_parameters;
            work.residual = work.kept_residual;
            work.normal = work.kept_normal;
        }
    }
    const double rss = work.residual.squaredNorm();
    const double s2 = rss / static_cast<double>(n - layout.free());
    Eigen::MatrixXd cov =
        s2 * work.normal.ldlt().solve(Eigen::MatrixXd::Identity(layout.free(), layout.free()));
    if (layout.tie.size() != 0) cov = layout.tie * cov * layout.tie.transpose();
    fit.iterations = std::abs(taken);
    fit.stop = taken > 0 ? FitStop::sum_settled : FitStop::iteration_limit;
    fit.rms_after = std::sqrt(rss / static_cast<double>(n));
    fit.n_parameters = layout.free();
    const Eigen::VectorXd& p = work.parameters;
    fit.offset = p[layout.offset];
    fit.offset_sd = std::sqrt(cov(layout.offset, layout.offset));
    for (int d = 1; d <= layout.trend && d <= static_cast<int>(fit.trend.size()); ++d) {
        fit.trend[static_cast<std::size_t>(d - 1)] = p[layout.offset + d];
        fit.trend_sd[static_cast<std::size_t>(d - 1)] =
            std::sqrt(cov(layout.offset + d, layout.offset + d));
    }
    for (std::size_t k = 0; k < fit.components.size(); ++k) {
        RefinedComponent& c = fit.components[k];
        const int j = layout.first[k];
        if (j < 0) continue;
        const RefinedComponent steady = c;
        c = RefinedComponent{};
        c.harmonic = steady.harmonic;
        out[k] = user_values(layout, p, cov, j, c);
        if (k < from.held.size() && from.held[k] != 0) {
            c.freq_hz_sd = nan, out[k].freq_rate_sd = nan;
            c.notes.emplace_back("its frequency and rate held where its track goes");
        }
    }
    const NoiseEstimate noise = sweep_noise(layout, fit, times, values, work, s2, sampling, pool);
    for (std::size_t k = 0; k < fit.components.size(); ++k) {
        if (layout.first[k] < 0) continue;
        out[k].freq_rate_sd *= noise.factor[k];
        out[k].amp_rate_sd *= noise.factor[k];
    }
    add_noise_and_notes(noise, {}, sampling, options, fit);
    judge_sweep(layout, times, work, sampling, pool, fit);
    return out;
}

}  // namespace wavetrak
