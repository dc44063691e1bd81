#include "identify/ambient.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "spectrum/correlation.h"
#include "spectrum/false_alarm.h"

namespace wavetrak {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using Complex = std::complex<double>;

// Fewest lags the correlations are used over, and most.
constexpr std::size_t min_lags = 16;
constexpr std::size_t max_lags = 2000;

// A structure's modes are lightly damped: a pole damped beyond this ratio is not taken for one.
constexpr double max_zeta = 0.25;

// A pole is stable where, at each of the `repeats` orders below, a pole lies within these of
// it: its frequency within 1 %, its decay within 20 % (or a hundredth of its angular
// frequency), its shape at MAC 0.9 or more.
constexpr double stable_hz = 0.01, stable_decay = 0.2, stable_mac = 0.9;

// A pole of the record without a stretch is the whole record's mode where its frequency is
// within 5 % and its shape at MAC 0.5 or more.
constexpr double match_hz = 0.05, match_mac = 0.5;

// How the channels' correlations are taken: low-passed from 1.2 to 1.5 times the highest
// frequency sought and decimated to suit it (a sampling rate of at least 4 times it), each over
// up to half a stretch.
struct Plan {
    CorrelationSettings correlation;  // lags from 0, so one more than those used
    std::size_t segment_points = 0;
    double max_frequency = 0.0;
    double step = 0.0;
};

Result<Plan> plan_of(std::size_t n, double dt, const AmbientOptions& options) {
    Plan plan;
    const double nyquist = 0.5 / dt;
    plan.max_frequency =
        options.max_frequency > 0.0 ? std::min(options.max_frequency, nyquist) : nyquist;
    const double stop = 1.5 * plan.max_frequency * dt;
    if (stop < 0.5) {
        plan.correlation.pass = 1.2 * plan.max_frequency * dt;
        plan.correlation.stop = stop;
        plan.correlation.decimation =
            std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(0.25 / stop)));
    }
    const std::size_t d = plan.correlation.decimation;
    plan.step = dt * static_cast<double>(d);
    const auto segments = static_cast<std::size_t>(options.segments);
    plan.segment_points = n / segments;
    const std::size_t lags = std::min(plan.segment_points / (2 * d), max_lags);
    if (lags < min_lags) {
        return Failure{std::to_string(n) + " points cut into " + std::to_string(segments) +
                       " stretches give correlation functions of " + std::to_string(lags) +
                       " lags, fewer than " + std::to_string(min_lags) +
                       ": give a longer record, fewer stretches (--segments) or a lower "
                       "--max-frequency"};
    }
    plan.correlation.lags = lags + 1;
    return plan;
}

// Each channel's variance about its mean.
std::vector<double> variances(std::span<const std::span<const double>> channels) {
    std::vector<double> out;
    out.reserve(channels.size());
    for (std::span<const double> x : channels) {
        double mean = 0.0, ss = 0.0;
        for (double v : x) mean += v;
        mean /= static_cast<double>(x.size());
        for (double v : x) ss += (v - mean) * (v - mean);
        out.push_back(ss / static_cast<double>(x.size()));
    }
    return out;
}

// The correlation functions from the first lag on (the zeroth holds each channel's own sensor
// noise), each over sqrt(var_i var_r) of the whole record's channels, so that channels of any
// size weigh alike and a weak correlation stays weak.
std::vector<std::vector<double>> normalised(const Correlations& c, std::span<const double> power,
                                            std::span<const std::size_t> references) {
    const std::size_t n_refs = references.size();
    std::vector<std::vector<double>> out(c.functions.size());
    for (std::size_t p = 0; p < c.functions.size(); ++p) {
        const std::size_t i = p / n_refs, r = references[p % n_refs];
        double scale = std::sqrt(power[i] * power[r]);
        if (!(scale > 0.0)) scale = 1.0;
        out[p].assign(c.functions[p].begin() + 1, c.functions[p].end());
        for (double& v : out[p]) v /= scale;
    }
    return out;
}

// The lags to use: up to where the correlations' power, summed over the functions, falls to
// three times its error's (the stretches' spread over their number), each smoothed over a
// twentieth of the lags; at least min_lags.
std::size_t informative_lags(const std::vector<std::vector<double>>& whole,
                             const std::vector<std::vector<std::vector<double>>>& stretches) {
    const std::size_t lags = whole[0].size(), n_stretches = stretches.size();
    std::vector<double> power(lags, 0.0), error(lags, 0.0);
    for (std::size_t p = 0; p < whole.size(); ++p) {
        for (std::size_t k = 0; k < lags; ++k) {
            power[k] += whole[p][k] * whole[p][k];
            double mean = 0.0, ss = 0.0;
            for (const auto& s : stretches) mean += s[p][k];
            mean /= static_cast<double>(n_stretches);
            for (const auto& s : stretches) ss += (s[p][k] - mean) * (s[p][k] - mean);
            error[k] += ss / static_cast<double>((n_stretches - 1) * n_stretches);
        }
    }
    const std::size_t half = std::max<std::size_t>(lags / 40, 1);
    double p_sum = 0.0, e_sum = 0.0;
    std::size_t begin = 0, end = 0;
    for (std::size_t k = 0; k < lags; ++k) {
        const std::size_t from = k > half ? k - half : 0, to = std::min(lags, k + half + 1);
        while (end < to) p_sum += power[end], e_sum += error[end], ++end;
        while (begin < from) p_sum -= power[begin], e_sum -= error[begin], ++begin;
        if (k >= min_lags && p_sum < 3.0 * e_sum) return k;
    }
    return lags;
}

// The record's correlations and, for each stretch, those of the record without it (the
// jackknife: each resolves what the whole record resolves, where a short stretch alone may
// not), over the lags where they stand clear of their errors; and the stretches' power.
struct Functions {
    std::vector<double> rms;  // each channel's, about its mean, that the correlations are over
    std::vector<std::vector<double>> whole;
    std::vector<std::vector<std::vector<double>>> without;
    std::vector<double> spectrum;
    std::size_t padded = 0;
};

Functions record_functions(std::span<const std::span<const double>> channels,
                           std::span<const std::size_t> references,
                           const CorrelationSettings& settings, std::size_t n_segments,
                           std::size_t segment_points, WorkerPool& pool) {
    Functions out;
    const std::size_t n_channels = channels.size();
    const std::vector<double> power = variances(channels);
    for (double v : power) out.rms.push_back(std::sqrt(v));
    std::vector<std::vector<std::vector<double>>> stretches;
    stretches.reserve(n_segments);
    std::vector<std::span<const double>> parts(n_channels);
    for (std::size_t s = 0; s < n_segments; ++s) {
        for (std::size_t c = 0; c < n_channels; ++c)
            parts[c] = channels[c].subspan(s * segment_points, segment_points);
        const Correlations stretch = correlation_functions(parts, references, settings, pool);
        stretches.push_back(normalised(stretch, power, references));
        if (out.spectrum.empty()) out.spectrum.assign(stretch.power.size(), 0.0);
        out.padded = stretch.padded;
        for (std::size_t k = 0; k < out.spectrum.size(); ++k)
            out.spectrum[k] += stretch.power[k] / static_cast<double>(n_segments);
    }
    const Correlations whole = correlation_functions(channels, references, settings, pool);
    out.whole = normalised(whole, power, references);
    const std::size_t lags = informative_lags(out.whole, stretches);
    const auto count = static_cast<double>(n_segments);
    out.without = stretches;
    for (std::size_t p = 0; p < out.whole.size(); ++p) {
        out.whole[p].resize(lags);
        for (std::size_t k = 0; k < lags; ++k) {
            double sum = 0.0;
            for (const auto& s : stretches) sum += s[p][k];
            for (std::size_t s = 0; s < n_segments; ++s)
                out.without[s][p][k] = (sum - stretches[s][p][k]) / (count - 1.0);
        }
        for (auto& s : out.without) s[p].resize(lags);
    }
    return out;
}

// A pole of the subspace identification and its mode's part in the correlations: the
// channels' shape phi and the references' gamma, the mode's term in R(k) being
// phi gamma^T z^(k-1) (and its conjugate).
struct SubspacePole {
    Pole pole;
    Eigen::VectorXcd phi, gamma;
    bool stable = false;
};

// The derived values of a pole: damping ratio, Q and natural frequency.
struct PoleValues {
    double hz, decay, zeta, q, natural_hz;
};
PoleValues pole_values(double hz, double decay) {
    const double omega = 2.0 * std::numbers::pi * hz;
    const double natural = std::sqrt(omega * omega + decay * decay);
    return {hz, decay, decay / natural, omega / (2.0 * decay), natural / (2.0 * std::numbers::pi)};
}

double assurance(const Eigen::VectorXcd& x, const Eigen::VectorXcd& y) {
    const double den = x.squaredNorm() * y.squaredNorm();
    return den > 0.0 ? std::norm(x.dot(y)) / den : 0.0;
}

// Covariance-driven stochastic subspace identification (B. Peeters and G. De Roeck,
// "Reference-based stochastic subspace identification for output-only modal analysis",
// Mechanical Systems and Signal Processing 13(6), 855-878, 1999): the block Hankel matrix of the
// correlations R(1) .. R(2p - 1) (each a channels x references block) factored by its singular
// values into observability and controllability; at each order n the state matrix
// A = O_up^+ O_down, whose eigenvalues are the poles, C A^(k-1) G the correlations. Each order's
// poles above the real axis, orders 2, 4, ... up to `max_order` (and two thirds of the smaller
// side of the matrix).
class Subspace {
public:
    // p block rows (p C rows) and every lag: the matrix is wide, and its left singular vectors
    // come from its Gram matrix, p C square, in one pass.
    // `scale` is each channel's size, `references` which channels are references: a mode's
    // shape and part are given back in the channels' own units.
    Subspace(const std::vector<std::vector<double>>& functions, std::span<const double> scale,
             std::span<const std::size_t> references, double step, std::size_t depth)
        : channels_(scale.size()), refs_(references.size()), step_(step) {
        const std::size_t n_channels = channels_, n_refs = refs_;
        channel_scale_ =
            Eigen::Map<const Eigen::VectorXd>(scale.data(), static_cast<Eigen::Index>(scale.size()))
                .cast<Complex>();
        reference_scale_.resize(static_cast<Eigen::Index>(n_refs));
        for (std::size_t r = 0; r < n_refs; ++r)
            reference_scale_(static_cast<Eigen::Index>(r)) = scale[references[r]];
        const std::size_t lags = functions[0].size();
        depth = std::min(depth, (lags + 1) / 2);
        const std::size_t width = lags + 1 - depth;
        const auto rows = static_cast<Eigen::Index>(depth * n_channels);
        const auto cols = static_cast<Eigen::Index>(width * n_refs);
        Eigen::MatrixXd hankel(rows, cols);
        for (std::size_t a = 0; a < depth; ++a) {
            for (std::size_t b = 0; b < width; ++b) {
                for (std::size_t i = 0; i < n_channels; ++i) {
                    for (std::size_t r = 0; r < n_refs; ++r) {
                        hankel(static_cast<Eigen::Index>(a * n_channels + i),
                               static_cast<Eigen::Index>(b * n_refs + r)) =
                            functions[i * n_refs + r][a + b];
                    }
                }
            }
        }
        const Eigen::MatrixXd gram = hankel * hankel.transpose();
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(gram);
        u_ = eigen.eigenvectors().rowwise().reverse();
        s_ = eigen.eigenvalues().reverse().cwiseMax(0.0).cwiseSqrt();
        // The first block column of V^T S^(1/2): S^(-1/2) U^T H's first references' columns.
        first_ = u_.transpose() * hankel.leftCols(static_cast<Eigen::Index>(n_refs));
        room_ = static_cast<int>(2 * std::min(rows, cols) / 3);
    }

    int room() const { return room_; }

    std::vector<SubspacePole> poles(int order) const {
        const Eigen::Index n = order;
        const Eigen::VectorXd root = s_.head(n).cwiseSqrt();
        const Eigen::MatrixXd o = u_.leftCols(n) * root.asDiagonal();
        Eigen::MatrixXd g = first_.topRows(n);
        for (Eigen::Index j = 0; j < n; ++j) g.row(j) /= root(j) > 0.0 ? root(j) : 1.0;
        const auto c = static_cast<Eigen::Index>(channels_);
        const Eigen::Index up = o.rows() - c;
        const Eigen::MatrixXd a =
            o.topRows(up).completeOrthogonalDecomposition().solve(o.bottomRows(up));
        const Eigen::EigenSolver<Eigen::MatrixXd> eigen(a, true);
        const Eigen::MatrixXcd psi = eigen.eigenvectors();
        const Eigen::MatrixXcd left = psi.inverse();
        const Eigen::MatrixXcd shapes = o.topRows(c).cast<Complex>() * psi;
        const Eigen::MatrixXcd parts = left * g.cast<Complex>();
        std::vector<SubspacePole> out;
        for (Eigen::Index j = 0; j < n; ++j) {
            const Complex z = eigen.eigenvalues()(j);
            const double angle = std::arg(z);
            if (!(angle > 1e-9) || angle > std::numbers::pi - 1e-9 || !(std::abs(z) > 0.0))
                continue;
            SubspacePole p;
            p.pole = {angle / (2.0 * std::numbers::pi * step_), -std::log(std::abs(z)) / step_};
            p.phi = shapes.col(j).cwiseProduct(channel_scale_);
            p.gamma = parts.row(j).transpose().cwiseProduct(reference_scale_);
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    std::size_t channels_, refs_;
    double step_;
    Eigen::MatrixXd u_, first_;
    Eigen::VectorXd s_;
    Eigen::VectorXcd channel_scale_, reference_scale_;
    int room_ = 0;
};

// The pole of `poles` that is `p` at another order or in another record: of those within
// `within_hz` (relative) whose shapes agree at `mac` or more and whose decays within
// `within_decay` (relative, with a hundredth of the angular frequency's slack), the nearest in
// frequency, decay and shape together; null where none is.
const SubspacePole* nearest(const SubspacePole& p, const std::vector<SubspacePole>& poles,
                            double within_hz, double mac, double within_decay) {
    const SubspacePole* best = nullptr;
    double closest = std::numeric_limits<double>::infinity();
    const double slack = 0.01 * 2.0 * std::numbers::pi * p.pole.hz;
    for (const SubspacePole& q : poles) {
        const double df = std::abs(q.pole.hz - p.pole.hz) / p.pole.hz;
        const double dd = std::abs(q.pole.decay - p.pole.decay) / (std::abs(p.pole.decay) + slack);
        const double agree = assurance(p.phi, q.phi);
        if (df > within_hz || dd > within_decay || agree < mac) continue;
        const double distance = df / stable_hz + dd / stable_decay + (1.0 - agree) / 0.1;
        if (distance < closest) closest = distance, best = &q;
    }
    return best;
}

// The mode's shape in the record's units: phi scaled by sqrt(|gamma| / |phi|) (the strongest
// singular vector of phi gamma^T, times the root of its singular value), turned so that the
// first channel's entry is real and positive.
Eigen::VectorXcd scaled_shape(const SubspacePole& p) {
    const double phi = p.phi.norm(), gamma = p.gamma.norm();
    Eigen::VectorXcd u = phi > 0.0 ? Eigen::VectorXcd(p.phi * std::sqrt(gamma / phi)) : p.phi;
    if (std::abs(u(0)) > 0.0) u *= std::conj(u(0)) / std::abs(u(0));
    return u;
}

// The jackknife's deviation of values each computed without one of the stretches: their
// spread about their mean times sqrt((count - 1)^2 / count).
class Spread {
public:
    void add(double v) {
        if (std::isfinite(v)) values_.push_back(v);
    }
    double deviation() const {
        const std::size_t n = values_.size();
        if (n < 2) return nan;
        double mean = 0.0;
        for (double v : values_) mean += v;
        mean /= static_cast<double>(n);
        double ss = 0.0;
        for (double v : values_) ss += (v - mean) * (v - mean);
        return std::sqrt(ss * static_cast<double>(n - 1) / static_cast<double>(n));
    }

private:
    std::vector<double> values_;
};

double wrapped(double angle) {
    angle = std::remainder(angle, 2.0 * std::numbers::pi);
    return angle <= -std::numbers::pi ? angle + 2.0 * std::numbers::pi : angle;
}

// A shape turned by the unit factor that brings it nearest `whole`.
Eigen::VectorXcd aligned(const Eigen::VectorXcd& shape, const Eigen::VectorXcd& whole) {
    const Complex c = shape.dot(whole);  // conj(shape)^T whole
    return std::abs(c) > 0.0 ? Eigen::VectorXcd(shape * (c / std::abs(c))) : shape;
}

// How likely noise gives a statistic F at least this large, F of an F law with 2 a and d2
// degrees of freedom (a whole): I_x(d2 / 2, a) at x = d2 / (d2 + 2 a F), by its finite sum
// x^b sum_{j < a} Gamma(b + j) / (Gamma(b) j!) (1 - x)^j, b = d2 / 2.
double f_tail(double f, int a, double d2) {
    if (!(f > 0.0)) return 1.0;
    if (!std::isfinite(f)) return 0.0;
    const double b = 0.5 * d2, x = d2 / (d2 + 2.0 * a * f);
    const double log_x = std::log(x), log_rest = std::log1p(-x);
    double sum = 0.0;
    for (int j = 0; j < a; ++j) {
        sum += std::exp(b * log_x + j * log_rest + std::lgamma(b + j) - std::lgamma(b) -
                        std::lgamma(j + 1.0));
    }
    return std::min(sum, 1.0);
}

// No deviation below the bound of one lightly damped mode's response to white noise over the
// record's duration T: var(omega) / omega^2 = var(zeta) = zeta / (omega T), which the jackknife
// undercuts where its records without a stretch agree by chance.
void at_least_the_bound(const PoleValues& p, double duration, SharedMode& mode) {
    const double bound2 = p.zeta / (2.0 * std::numbers::pi * p.natural_hz * duration);
    if (!std::isfinite(bound2) || !(bound2 > 0.0)) return;
    const double bound = std::sqrt(bound2);
    auto at_least = [](double& sd, double floor) {
        if (!(sd >= floor)) sd = floor;
    };
    at_least(mode.freq_hz_sd, bound * p.hz);
    at_least(mode.freq_natural_hz_sd, bound * p.natural_hz);
    at_least(mode.zeta_sd, bound);
    at_least(mode.decay_sd, bound * 2.0 * std::numbers::pi * p.natural_hz);
    at_least(mode.q_sd, bound / (2.0 * p.zeta * p.zeta));
}

// A decay within two deviations of 0 is a steady line (a harmonic of a machine, a hum), not a
// mode of the structure: never significant.
void note_steady_line(SharedMode& mode) {
    if (mode.zeta > 2.0 * mode.zeta_sd) return;
    mode.fap = 1.0;
    mode.notes.emplace_back(
        "its damping cannot be told from 0: a steady line (a harmonic of the excitation), not a "
        "mode");
}

// A mode of the whole record, rated against its values without each stretch (null where that
// record's identification did not hold it).
SharedMode rated_mode(const SubspacePole& whole, std::span<const SubspacePole* const> without,
                      double width, double duration, const AmbientOptions& options) {
    const std::size_t n_channels = static_cast<std::size_t>(whole.phi.size());
    SharedMode mode;
    const PoleValues p = pole_values(whole.pole.hz, whole.pole.decay);
    mode.freq_hz = p.hz;
    mode.decay = p.decay;
    mode.zeta = p.zeta;
    mode.q = p.q;
    mode.freq_natural_hz = p.natural_hz;
    Spread hz, decay, zeta, q, natural;
    std::vector<Spread> ratio(n_channels), phase(n_channels), re(n_channels), im(n_channels);
    const Eigen::VectorXcd u = scaled_shape(whole);
    std::size_t held = 0;
    for (const SubspacePole* m : without) {
        if (m == nullptr) continue;
        ++held;
        const PoleValues v = pole_values(m->pole.hz, m->pole.decay);
        hz.add(v.hz), decay.add(v.decay), zeta.add(v.zeta), q.add(v.q);
        natural.add(v.natural_hz);
        const Eigen::VectorXcd shape = scaled_shape(*m);
        const Eigen::VectorXcd a = aligned(shape, u);
        for (std::size_t i = 0; i < n_channels; ++i) {
            const auto e = static_cast<Eigen::Index>(i);
            re[i].add(a(e).real()), im[i].add(a(e).imag());
            if (std::abs(shape(0)) > 0.0 && std::abs(u(0)) > 0.0) {
                ratio[i].add(std::abs(shape(e)) / std::abs(shape(0)));
                phase[i].add(wrapped(std::arg(shape(e) / shape(0)) - std::arg(u(e) / u(0))));
            }
        }
    }
    mode.freq_hz_sd = hz.deviation();
    mode.decay_sd = decay.deviation();
    mode.zeta_sd = zeta.deviation();
    mode.q_sd = q.deviation();
    mode.freq_natural_hz_sd = natural.deviation();
    at_least_the_bound(p, duration, mode);
    // Each channel's entry against its spread, t / 2 of F(2, 2 (S - 1)) where the channel holds
    // no mode (the jackknife's variance of S values); the channels' sum, taken as F(2 C,
    // 2 (S - 1)) (the heavier tail of the two laws it lies between), rates the mode.
    const double d2 = 2.0 * (static_cast<double>(held) - 1.0);
    double chi2 = 0.0;
    int rated = 0;
    mode.shape.resize(n_channels);
    for (std::size_t i = 0; i < n_channels; ++i) {
        const auto e = static_cast<Eigen::Index>(i);
        ShapeEntry& entry = mode.shape[i];
        const double sre = re[i].deviation(), sim = im[i].deviation();
        const double variance = 0.5 * (sre * sre + sim * sim);
        const double size2 = std::norm(u(e));
        const double t = variance > 0.0
                             ? size2 / variance
                             : (size2 > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
        if (std::isfinite(variance)) chi2 += t, ++rated;
        entry.amp = std::abs(u(e));
        entry.amp_sd = std::sqrt(variance);
        entry.ratio = std::abs(u(0)) > 0.0 ? std::abs(u(e)) / std::abs(u(0)) : nan;
        entry.ratio_sd = ratio[i].deviation();
        entry.phase = std::abs(u(0)) > 0.0 ? std::arg(u(e) / u(0)) : nan;
        entry.phase_sd = phase[i].deviation();
        entry.fap = std::isfinite(variance) && d2 > 0.0 ? f_tail(0.5 * t, 1, d2) : nan;
        entry.significant = entry.fap <= options.fap_level;
        entry.phase_determined = entry.significant;
        if (i == 0) entry.phase = 0.0, entry.phase_sd = 0.0, entry.ratio_sd = 0.0;
    }
    // Over the frequencies searched: at most their effective number times the single one's.
    mode.fap = rated > 0 && d2 > 0.0
                   ? std::min(1.0, std::max(width, 1.0) * f_tail(chi2 / (2.0 * rated), rated, d2))
                   : 1.0;
    // A mode that the record without some stretch does not hold is not a steady property of the
    // structure's response.
    note_steady_line(mode);
    if (held + 1 < without.size()) {
        mode.fap = 1.0;
        mode.notes.emplace_back("not found in the record without some of its stretches");
    }
    mode.significant = mode.fap <= options.fap_level;
    if (!mode.significant) mode.notes.emplace_back("not significant");
    return mode;
}

Status check_channels(std::span<const std::span<const double>> channels, double dt,
                      const AmbientOptions& options) {
    if (channels.size() < 2)
        return Failure{"modes from ambient vibration need at least two channels"};
    for (std::size_t c = 1; c < channels.size(); ++c) {
        if (channels[c].size() != channels[0].size()) {
            return Failure{"channel " + std::to_string(c + 1) + " has " +
                           std::to_string(channels[c].size()) + " points, channel 1 " +
                           std::to_string(channels[0].size()) +
                           ": the channels of one test are sampled together"};
        }
    }
    if (!(dt > 0.0) || !std::isfinite(dt)) return Failure{"the sample step is not positive"};
    if (options.segments < 3) return Failure{"the deviations need at least 3 stretches"};
    for (std::size_t r : options.references) {
        if (r >= channels.size()) {
            return Failure{"reference channel " + std::to_string(r + 1) + " of " +
                           std::to_string(channels.size()) + " channels"};
        }
    }
    return {};
}

// The modal assurance criterion between the modes' complex shapes, row-major.
std::vector<double> assurance_matrix(std::span<const std::pair<int, SubspacePole>> modes) {
    const std::size_t k = modes.size();
    std::vector<double> mac(k * k, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < k; ++b)
            mac[a * k + b] = assurance(modes[a].second.phi, modes[b].second.phi);
    }
    return mac;
}

// Every order's poles, each marked stable where it stays put over the `repeats` orders below;
// the diagram's points up to max_frequency in `diagram`.
std::vector<std::vector<SubspacePole>> stabilised(const Subspace& whole, int top,
                                                  double max_frequency,
                                                  const AmbientOptions& options,
                                                  std::vector<OrderPole>& diagram) {
    std::vector<std::vector<SubspacePole>> orders;
    orders.reserve(static_cast<std::size_t>(top / 2));
    for (int order = 2; order <= top; order += 2) {
        orders.push_back(whole.poles(order));
        for (SubspacePole& p : orders.back()) {
            int run = 1;
            for (std::size_t o = orders.size() - 1; o-- > 0 && run < options.repeats;) {
                if (nearest(p, orders[o], stable_hz, stable_mac, stable_decay) == nullptr) break;
                ++run;
            }
            p.stable = run >= std::min<int>(options.repeats, static_cast<int>(orders.size()));
            if (p.pole.hz <= max_frequency) diagram.push_back({order, p.pole, p.stable});
        }
    }
    return orders;
}

// The modes: the stable poles of a lightly damped structure, gathered over the orders into
// one group per mode (the strongest first; a pole joins the group whose first pole it lies
// within 1 % and MAC 0.9 of), a group being a mode where it holds a pole at a third of the
// orders or more; each mode the group's pole at its middle order, with that order's index; by
// frequency. The groups left out in `left_out`.
std::vector<std::pair<int, SubspacePole>> grouped_modes(
    const std::vector<std::vector<SubspacePole>>& orders, double max_frequency,
    const AmbientOptions& options, std::vector<DroppedPole>& left_out) {
    struct Group {
        std::vector<std::pair<int, const SubspacePole*>> members;  // order index, pole
    };
    std::vector<std::pair<int, const SubspacePole*>> stable;
    for (std::size_t o = 0; o < orders.size(); ++o) {
        for (const SubspacePole& p : orders[o]) {
            if (!p.stable || p.pole.hz > max_frequency) continue;
            if (!(p.pole.decay > 0.0) || pole_values(p.pole.hz, p.pole.decay).zeta > max_zeta)
                continue;
            stable.emplace_back(static_cast<int>(o), &p);
        }
    }
    std::sort(stable.begin(), stable.end(), [](const auto& a, const auto& b) {
        return a.second->phi.norm() * a.second->gamma.norm() >
               b.second->phi.norm() * b.second->gamma.norm();
    });
    std::vector<Group> groups;
    for (const auto& member : stable) {
        Group* home = nullptr;
        for (Group& g : groups) {
            const SubspacePole& first = *g.members.front().second;
            const SubspacePole& p = *member.second;
            if (std::abs(p.pole.hz - first.pole.hz) <= stable_hz * first.pole.hz &&
                assurance(p.phi, first.phi) >= stable_mac) {
                home = &g;
                break;
            }
        }
        if (home == nullptr) home = &groups.emplace_back();
        home->members.push_back(member);
    }
    const std::size_t enough =
        std::max<std::size_t>(static_cast<std::size_t>(options.repeats), orders.size() / 3);
    std::vector<std::pair<int, SubspacePole>> kept;
    for (Group& g : groups) {
        const SubspacePole& first = *g.members.front().second;
        if (g.members.size() < enough) {
            left_out.push_back({first.pole, "stable at " + std::to_string(g.members.size()) +
                                                " of " + std::to_string(orders.size()) +
                                                " orders only"});
            continue;
        }
        std::sort(g.members.begin(), g.members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto& middle = g.members[g.members.size() / 2];
        kept.emplace_back(middle.first, *middle.second);
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.second.pole.hz < b.second.pole.hz; });
    return kept;
}

}  // namespace

Result<AmbientResult> ambient_modes(std::span<const std::span<const double>> channels, double dt,
                                    const AmbientOptions& options, WorkerPool& pool) {
    if (Status checked = check_channels(channels, dt, options); !checked)
        return Failure{checked.error()};
    const Result<Plan> planned = plan_of(channels[0].size(), dt, options);
    if (!planned) return Failure{planned.error()};
    const Plan& plan = *planned;
    const std::size_t n_channels = channels.size();
    std::vector<std::size_t> references = options.references;
    if (references.empty()) {
        for (std::size_t c = 0; c < n_channels; ++c) references.push_back(c);
    }
    const auto n_segments = static_cast<std::size_t>(options.segments);

    AmbientResult out;
    out.step = plan.step;
    out.decimation = plan.correlation.decimation;
    const Functions functions = record_functions(channels, references, plan.correlation, n_segments,
                                                 plan.segment_points, pool);
    out.lags = functions.whole[0].size();
    for (std::size_t k = 0; k < functions.spectrum.size(); ++k) {
        const double hz = static_cast<double>(k) / (static_cast<double>(functions.padded) * dt);
        if (hz > plan.max_frequency) break;
        out.spectrum_hz.push_back(hz);
        out.spectrum.push_back(functions.spectrum[k]);
    }

    // Block rows enough for the highest order thrice over, and reaching over an eighth of the
    // lags where that takes no more than 400 rows (the shift between rows is then more than a
    // step where the lags are many).
    const std::size_t depth = std::max<std::size_t>(
        {4, (3 * static_cast<std::size_t>(options.max_order) + n_channels - 1) / n_channels,
         std::min<std::size_t>(out.lags / 8, 400 / n_channels)});
    const Subspace whole(functions.whole, functions.rms, references, plan.step, depth);
    const int top = std::min(options.max_order, whole.room()) / 2 * 2;
    if (top < 2) return Failure{"the correlations are too short for any model order"};
    const std::vector<std::vector<SubspacePole>> orders =
        stabilised(whole, top, plan.max_frequency, options, out.diagram);
    const std::vector<std::pair<int, SubspacePole>> kept =
        grouped_modes(orders, plan.max_frequency, options, out.left_out);

    // The same identification of the record without each stretch gives the spread: the mode's
    // pole among those of its own order and the two orders either side.
    std::vector<std::vector<std::vector<SubspacePole>>> parts;  // stretch, order index, poles
    parts.reserve(n_segments);
    for (const std::vector<std::vector<double>>& f : functions.without) {
        const Subspace part(f, functions.rms, references, plan.step, depth);
        std::vector<std::vector<SubspacePole>> at;
        at.reserve(orders.size());
        for (int order = 2; order <= top; order += 2) at.push_back(part.poles(order));
        parts.push_back(std::move(at));
    }
    std::vector<double> times(out.lags);
    for (std::size_t k = 0; k < out.lags; ++k) times[k] = static_cast<double>(k + 1) * plan.step;
    const double width = effective_width(times, 1.0 / (times.back() - times.front() + plan.step),
                                         plan.max_frequency);
    const double duration = static_cast<double>(channels[0].size()) * dt;
    std::vector<const SubspacePole*> matched(n_segments);
    std::vector<SubspacePole> matches(n_segments), near;
    for (const auto& [o, p] : kept) {
        for (std::size_t s = 0; s < n_segments; ++s) {
            near.clear();
            const auto from = static_cast<std::size_t>(std::max(o - 2, 0));
            const std::size_t to =
                std::min<std::size_t>(static_cast<std::size_t>(o) + 2, orders.size() - 1);
            for (std::size_t q = from; q <= to; ++q)
                near.insert(near.end(), parts[s][q].begin(), parts[s][q].end());
            const SubspacePole* m =
                nearest(p, near, match_hz, match_mac, std::numeric_limits<double>::infinity());
            matches[s] = m != nullptr ? *m : SubspacePole{};
            matched[s] = m != nullptr ? &matches[s] : nullptr;
        }
        out.modes.modes.push_back(rated_mode(p, matched, width, duration, options));
    }
    out.segments = static_cast<int>(n_segments);
    out.modes.mac = assurance_matrix(kept);
    return out;
}

}  // namespace wavetrak
