// The joint least-squares refinement, checked against known signals and against fits computed
// here by other means: a QR of the explicit design matrix, and a Gauss-Newton fit in the
// user's own parameters (amplitude, Hz, phase, offset).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/refined_csv.h"
#include "refine/block_phases.h"
#include "refine/channels_refine.h"
#include "refine/even_normal.h"
#include "refine/levenberg_marquardt.h"
#include "refine/normal_equations.h"
#include "refine/notes.h"
#include "refine/phase_walk.h"
#include "refine/record_refine.h"
#include "signals.h"
#include "test_support.h"

namespace wavetrak {
namespace {

// The band from `low` to `high` Hz.
Band edges(double low, double high) { return {0.5 * (low + high), 0.5 * (high - low)}; }

using testing::SignalShape;
using testing::Tone;
constexpr double two_pi = 2.0 * std::numbers::pi;

double phase_difference(double a, double b) { return std::remainder(a - b, two_pi); }

Component component_of(const Tone& tone) { return {tone.amp, two_pi * tone.hz, tone.phase}; }

struct Fit {
    RefineResult result;
    bool ok = false;
    std::string error;
};

Fit run_refine(const testing::Signal& signal, const std::vector<Component>& start,
               const std::vector<Band>& bands = {}, const RefineOptions& options = {}) {
    WorkerPool pool(2);
    Result<RefineResult> fitted =
        refine_record(signal.times, signal.values, search_start(start), bands, options, pool);
    if (!fitted) return {{}, false, fitted.error()};
    return {*std::move(fitted), true, {}};
}

// Every true tone and the offset within `sigmas` standard deviations of the refined values.
void expect_truth_within(const RefineResult& r, const SignalShape& shape, double sigmas) {
    ASSERT_EQ(r.components.size(), shape.tones.size());
    for (std::size_t k = 0; k < shape.tones.size(); ++k) {
        SCOPED_TRACE("component " + std::to_string(k + 1));
        const RefinedComponent& c = r.components[k];
        const Tone& t = shape.tones[k];
        EXPECT_LE(std::abs(c.amp - t.amp), sigmas * c.amp_sd);
        EXPECT_LE(std::abs(c.freq_hz - t.hz), sigmas * c.freq_hz_sd);
        EXPECT_LE(std::abs(phase_difference(c.phase, t.phase)), sigmas * c.phase_sd);
        EXPECT_GT(c.snr, 5.0);
    }
    EXPECT_LE(std::abs(r.offset - shape.offset), sigmas * r.offset_sd);
}

struct RecoveryCase {
    const char* name;
    SignalShape shape;
    bool uneven;
};

// The phases of a block, and of one frequency walked along the times, rotated step by step on
// steady times, against std::sin and std::cos; the envelopes against std::exp.
TEST(BlockPhases, AgreeWithTheDirectSineAndCosine) {
    struct Case {
        const char* name;
        double jitter;  // of each time, in steps
        bool rotated;
        double gap = 0;  // steps left out after row 300
    } cases[] = {
        {"48 kHz times as computed", 0.0, true},
        {"times printed to 9 digits", 1e-7, true},
        {"uneven times", 0.3, false},
        {"steady times with a gap", 0.0, false, 10.5},
    };
    Model model;
    model.t_mid = 2.1;
    model.t_ref = 0.08;
    model.w = {two_pi * 19997.3, two_pi * 50.0, two_pi * 3.3e-3, 0.0, -two_pi * 7000.0};
    model.lambda = {3000.0, 2.5, 0.0, 40.0, 0.3};
    model.in_fit.assign(model.w.size(), 1);
    model.hold_decay = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 generator(3);
        std::uniform_real_distribution<double> jitter(-c.jitter, c.jitter);
        std::vector<double> times(512);
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double gap = i > 300 ? c.gap : 0.0;
            times[i] = (4000.0 + static_cast<double>(i) + gap + jitter(generator)) / 48000.0;
        }
        BlockPhases phases;
        phases.reserve(model.w.size(), times.size());
        phases.compute(model, times);
        EXPECT_EQ(phases.rotated(), c.rotated);
        // Against the sine of the exact product w tau: the rotation follows the times' exact
        // differences, so it may differ by the rounding of tau (w times an ulp of tau) besides its
        // anchor's ulp of the phase and its drift.
        for (std::size_t k = 0; k < model.w.size(); ++k) {
            PhaseWalk walk(times, model.t_mid, model.w[k]);
            for (std::size_t i = 0; i < times.size(); ++i) {
                double walk_sine = 0, walk_cosine = 0;
                walk.at(i, walk_sine, walk_cosine);
                const double tau = times[i] - model.t_mid;
                const long double phase = static_cast<long double>(model.w[k]) * tau;
                const double size = std::abs(model.w[k] * tau);
                const double tau_ulp = std::nextafter(std::abs(tau), 1e300) - std::abs(tau);
                const double allowed = 2.0 * (std::nextafter(size, 1e300) - size) +
                                       std::abs(model.w[k]) * tau_ulp + 2e-14;
                ASSERT_NEAR(phases.sine(k, i), static_cast<double>(std::sin(phase)), allowed)
                    << k << " " << i;
                ASSERT_NEAR(phases.cosine(k, i), static_cast<double>(std::cos(phase)), allowed)
                    << k << " " << i;
                ASSERT_NEAR(walk_sine, static_cast<double>(std::sin(phase)), allowed)
                    << "walked, " << k << " " << i;
                ASSERT_NEAR(walk_cosine, static_cast<double>(std::cos(phase)), allowed)
                    << "walked, " << k << " " << i;
                // The envelope to within some ulps a step from its anchor.
                const double envelope = std::exp(-model.lambda[k] * (times[i] - model.t_ref));
                ASSERT_NEAR(phases.envelope(k, i), envelope, 1e-14 * envelope) << k << " " << i;
            }
        }
    }
}

// J^T J from the closed forms on even times against the sum over the points. Tones and an
// offset (the Dirichlet kernel): odd and even counts, tones 0.3/T apart, near 0 Hz and near the
// Nyquist frequency, with and without the frequencies fitted. Damped modes (a geometric sum and
// its derivatives): decays fitted or held, slow and fast (a transient gone within a hundredth
// of the record), the decays' reference at the first time or in the middle.
TEST(EvenNormal, TheClosedFormIsTheSumOverThePoints) {
    enum Decays { none, fitted, held };
    const struct {
        const char* name;
        int n;
        std::vector<double> hz, decay;
        bool frequencies;
        Decays decays;
        double t_ref = 3.0;
    } cases[] = {
        {"odd count, tones far apart", 1001, {12.3, 97.1, 250.0}, {0, 0, 0}, true, none},
        {"even count, a close pair", 1000, {40.0, 40.3, 180.2}, {0, 0, 0}, true, none},
        {"near 0 Hz and near the Nyquist frequency",
         1000,
         {0.2, 499.6, 499.9},
         {0, 0, 0},
         true,
         none},
        {"frequencies held", 999, {40.0, 40.3, 333.3}, {0, 0, 0}, false, none},
        {"damped, slow and fast", 1001, {12.3, 97.1, 250.0}, {0.5, 3.0, 400.0}, true, fitted},
        {"damped, a close pair", 1000, {40.0, 40.3, 180.2}, {1.0, 1.2, 0.0}, true, fitted},
        {"damped, near 0 Hz and near the Nyquist frequency",
         1000,
         {0.2, 499.6, 499.9},
         {0.1, 2.0, 5.0},
         true,
         fitted},
        {"decays held", 999, {40.0, 40.3, 333.3}, {2.0, 0.3, 9.0}, false, held},
        {"damped, reference in the middle", 1000, {40.0, 90.0}, {2.0, 0.02}, true, fitted, 3.4995},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> times(static_cast<std::size_t>(c.n)), values(times.size(), 0.1);
        for (std::size_t i = 0; i < times.size(); ++i)
            times[i] = 3.0 + static_cast<double>(i) / 1000.0;
        Model model;
        model.t_mid = 0.5 * (times.front() + times.back());
        model.half_span = 0.5 * (times.back() - times.front());
        model.t_ref = c.t_ref;
        model.fit_frequencies = c.frequencies;
        model.fit_decay = c.decays == fitted;
        model.hold_decay = c.decays == held;
        for (std::size_t k = 0; k < c.hz.size(); ++k) {
            model.a.push_back(0.7 + 0.1 * static_cast<double>(k));
            model.b.push_back(-0.4 + 0.3 * static_cast<double>(k));
            model.w.push_back(two_pi * c.hz[k]);
            model.lambda.push_back(c.decay[k]);
            model.in_fit.push_back(1);
        }
        model.number_parameters();
        const EvenTimes even = even_times(times, model.t_mid);
        ASSERT_TRUE(closed_form_serves(model, even));
        Eigen::MatrixXd closed;
        closed_normal(model, even, closed);
        WorkerPool pool(2);
        std::vector<Eigen::MatrixXd> summed;
        Eigen::VectorXd gradient;
        accumulate_normal(model, times, values, pool, summed, gradient);
        for (int i = 0; i < model.n_parameters; ++i) {
            for (int j = 0; j <= i; ++j) {
                const double scale = std::sqrt(summed[0](i, i) * summed[0](j, j));
                EXPECT_NEAR(closed(i, j), summed[0](i, j), 1e-10 * scale) << i << " " << j;
            }
        }
    }
}

// The gradient formed alone (each column's sums, no Jacobian built) and the sum of squares are
// those of the normal equations' pass, with weights, an offset, a trend and decays, over blocks.
TEST(EvenNormal, TheGradientAloneIsTheJacobiansProduct) {
    Model model;
    std::vector<double> times(1500), values(times.size()), scale(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        times[i] = 2.0 + static_cast<double>(i) / 1000.0;
        values[i] = std::sin(two_pi * 31.0 * times[i]) + 0.01 * static_cast<double>(i % 7);
        scale[i] = 1.0 + 0.5 * static_cast<double>(i % 3);
    }
    model.t_mid = 2.7495, model.half_span = 0.7495, model.t_ref = 2.0;
    model.fit_decay = true;
    model.offset = 0.3, model.trend = {0.05, -0.02};
    for (double hz : {31.2, 77.0, 140.5}) {
        model.a.push_back(0.8), model.b.push_back(-0.3);
        model.w.push_back(two_pi * hz), model.lambda.push_back(hz / 100.0);
        model.in_fit.push_back(1);
    }
    model.number_parameters();
    WorkerPool pool(2);
    const std::span<const double> none, weighted(scale);
    for (const std::span<const double> weights : {none, weighted}) {
        std::vector<Eigen::MatrixXd> normal;
        Eigen::VectorXd full, alone;
        const double ssr = accumulate_normal(model, times, values, pool, normal, full, weights);
        EXPECT_NEAR(accumulate_gradient(model, times, values, pool, alone, weights), ssr,
                    1e-13 * ssr);
        EXPECT_NEAR(sum_of_squares(model, times, values, pool, weights), ssr, 1e-13 * ssr);
        ASSERT_EQ(alone.size(), full.size());
        for (int i = 0; i < full.size(); ++i) {
            const double size = std::sqrt(normal[0](i, i) * ssr);
            EXPECT_NEAR(alone[i], full[i], 1e-13 * size) << i;
        }
    }
}

// A problem of the driver's own kind that is not a sinusoid: y = c exp(-k t), c and k fitted.
// Its normal equations are formed here, so the driver's steps and stops are seen apart from the
// refinement's problems.
class DecayProblem {
public:
    DecayProblem(std::vector<double> t, std::vector<double> y, double c, double k)
        : t_(std::move(t)), y_(std::move(y)), x_(c, k) {}
    int parameters() const { return 2; }
    double degrees_of_freedom() const { return static_cast<double>(t_.size()) - 2.0; }
    double form(FitStatistics& stats) {
        ++stats.normal_passes;
        normal_.setZero();
        gradient_.setZero();
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const double e = std::exp(-x_[1] * t_[i]);
            const Eigen::Vector2d j(e, -x_[0] * t_[i] * e);
            normal_ += j * j.transpose();
            gradient_ += j * (y_[i] - x_[0] * e);
        }
        return squares(x_);
    }
    bool try_step(double lambda, double& ssr) {
        Eigen::Matrix2d damped = normal_;
        damped.diagonal() *= 1.0 + lambda;
        step_ = damped.ldlt().solve(gradient_);
        ssr = squares(x_ + step_);
        return step_.allFinite();
    }
    bool steps_small(double s2) const {
        for (int i = 0; i < 2; ++i) {
            if (!(std::abs(step_[i]) < 1e-6 * std::sqrt(s2 / normal_(i, i)))) return false;
        }
        return true;
    }
    double promised_drop(double lambda) const {
        return step_.dot(gradient_) + lambda * step_.dot(normal_.diagonal().cwiseProduct(step_));
    }
    double rounding_drop(double ssr) const {
        double largest = 0.0;
        for (double v : y_) largest = std::max(largest, std::abs(v));
        return 6.0 * std::numeric_limits<double>::epsilon() * (largest + 2.0 * std::abs(x_[0])) *
               std::sqrt(ssr);
    }
    void accept() { x_ += step_; }
    double predicted_drop() { return gradient_.dot(normal_.ldlt().solve(gradient_)); }
    const Eigen::Vector2d& x() const { return x_; }

private:
    double squares(const Eigen::Vector2d& x) const {
        double sum = 0.0;
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const double r = y_[i] - x[0] * std::exp(-x[1] * t_[i]);
            sum += r * r;
        }
        return sum;
    }
    std::vector<double> t_, y_;
    Eigen::Vector2d x_;
    Eigen::Matrix2d normal_;
    Eigen::Vector2d gradient_, step_;
};
static_assert(LeastSquaresProblem<DecayProblem>);

// The driver on a problem it was not written for: from a far start it ends at the least-squares
// solution (the log-linear fit of exact data is that solution), converged, with the stop that
// says why; cut short, it says that instead.
TEST(LevenbergMarquardt, ConvergesOnAnyProblemOfItsKindAndSaysWhyItStopped) {
    std::vector<double> t, y;
    for (int i = 0; i < 50; ++i) {
        t.push_back(0.05 * i);
        y.push_back(2.5 * std::exp(-1.3 * t.back()));
    }
    DecayProblem far(t, y, 1.0, 0.1);
    const FitStatistics fit = run_levenberg_marquardt(far, 200);
    EXPECT_TRUE(fit.converged()) << stop_reason(fit.stop);
    EXPECT_NEAR(far.x()[0], 2.5, 1e-9);
    EXPECT_NEAR(far.x()[1], 1.3, 1e-9);

    DecayProblem cut(t, y, 1.0, 0.1);
    const FitStatistics short_fit = run_levenberg_marquardt(cut, 1);
    EXPECT_EQ(short_fit.stop, FitStop::iteration_limit);
    EXPECT_FALSE(short_fit.converged());
    EXPECT_EQ(stop_reason(short_fit.stop), "the iteration limit was reached");
}

// Records without noise: exact tones and exact damped modes, one record and two channels. What
// the model leaves is the rounding of the values alone, where every test of a noisy fit compares
// rounding with rounding; the fit still converges, at the true values to rounding, within a few
// iterations of a start 0.1 % off.
TEST(LevenbergMarquardt, ExactModelsOfExactValuesConverge) {
    struct Mode {
        double amp, hz, decay, phase;
    };
    struct Case {
        const char* name;
        bool decay;
        std::vector<Mode> modes;
        double t_first;
    };
    const Case cases[] = {
        {"three tones",
         false,
         {{1.0, 12.3, 0.0, 0.2}, {0.3, 30.1, 0.0, 1.0}, {0.05, 51.7, 0.0, 2.0}},
         0.0},
        {"three damped modes",
         true,
         {{1.0, 11.0, 1.0, 0.3}, {0.7, 23.5, 2.5, 1.1}, {0.5, 37.2, 4.0, 2.0}},
         0.0},
        {"three damped modes from t = 100 s",
         true,
         {{1.0, 11.0, 1.0, 0.3}, {0.7, 23.5, 2.5, 1.1}, {0.5, 37.2, 4.0, 2.0}},
         100.0},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> times(1000);
        std::vector<double> values[2];
        for (int i = 0; i < 1000; ++i) times[static_cast<std::size_t>(i)] = c.t_first + i / 200.0;
        for (int channel = 0; channel < 2; ++channel) {
            for (double t : times) {
                double y = 0.0;
                for (const Mode& m : c.modes) {
                    const double amp = (channel == 0 ? 1.0 : -0.6) * m.amp;
                    y += amp * std::exp(-m.decay * (t - c.t_first)) *
                         std::sin(two_pi * m.hz * t - m.phase);
                }
                values[channel].push_back(y);
            }
        }
        std::vector<Component> start;
        for (const Mode& m : c.modes)
            start.push_back({0.9 * m.amp, two_pi * m.hz * 1.001, m.phase});
        RefineOptions options;
        options.decay = c.decay;
        options.offset = false;
        options.max_peak_rounds = 0;
        const auto expect_truth = [&](const RefineResult& r, int iterations, FitStop stop) {
            EXPECT_TRUE(converged(stop)) << stop_reason(stop);
            EXPECT_LE(iterations, 40);
            ASSERT_EQ(r.components.size(), c.modes.size());
            for (std::size_t k = 0; k < c.modes.size(); ++k) {
                EXPECT_NEAR(r.components[k].freq_hz, c.modes[k].hz, 1e-9 * c.modes[k].hz);
                if (c.decay) {
                    EXPECT_NEAR(r.components[k].decay, c.modes[k].decay, 1e-8);
                }
            }
        };
        const Result<RefineResult> one =
            refine_record(times, values[0], search_start(start), {}, options, pool);
        ASSERT_TRUE(one) << one.error();
        expect_truth(*one, one->iterations, one->stop);
        const ChannelPoints channels[] = {{times, values[0]}, {times, values[1]}};
        const Result<ChannelsResult> joint =
            refine_channels(channels, search_start(start), {}, options, pool);
        ASSERT_TRUE(joint) << joint.error();
        expect_truth(joint->channels[0], joint->iterations, joint->stop);
    }
}

TEST(Refine, RecoversKnownTonesFromRoughStarts) {
    const RecoveryCase cases[] = {
        {"three tones with an offset",
         {2000, 1000.0, {{2.0, 12.0, 0.5}, {1.0, 50.0, 1.5}, {0.5, 120.0, 2.5}}, 0.7, 0.1, 3},
         false},
        {"two tones 1.3/T apart (T = 2 s)",
         {2000, 1000.0, {{1.0, 20.0, 1.0}, {0.7, 20.65, 4.0}}, -0.3, 0.05, 4},
         false},
        {"uneven times", {1500, 200.0, {{1.2, 7.0, 0.2}, {0.4, 31.0, 5.0}}, 3.0, 0.1, 5}, true},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Signal signal =
            c.uneven ? testing::make_signal(
                           c.shape, testing::jittered_times(c.shape.n, c.shape.rate, 0.4, 9))
                     : testing::make_signal(c.shape);
        double span = signal.times.back() - signal.times.front();
        // Starts as a random search leaves them: amplitudes off by a fifth, frequencies by a
        // sixth of 1/T, phases by 0.3 rad.
        std::vector<Component> start;
        for (const Tone& t : c.shape.tones) {
            start.push_back({0.8 * t.amp, two_pi * (t.hz + 1.0 / (6.0 * span)), t.phase + 0.3});
        }
        Fit fit = run_refine(signal, start);
        ASSERT_TRUE(fit.ok) << fit.error;
        EXPECT_TRUE(fit.result.converged()) << stop_reason(fit.result.stop);
        EXPECT_LT(fit.result.rms_after, fit.result.rms_before);
        EXPECT_NEAR(fit.result.rms_after, c.shape.noise, 0.1 * c.shape.noise);
        expect_truth_within(fit.result, c.shape, 4.0);
        for (const RefinedComponent& rc : fit.result.components) {
            EXPECT_GE(rc.phase, 0.0);
            EXPECT_LT(rc.phase, two_pi);
        }
    }
}

TEST(Refine, StandardDeviationsMatchTheSpreadOverNoiseRealisations) {
    const int realisations = 300;
    SignalShape shape{400, 100.0, {{1.0, 9.0, 1.0}, {0.5, 23.0, 2.0}}, 0.4, 0.3, 0};
    std::vector<std::vector<double>> estimates(7);
    std::vector<double> mean_sd(7, 0.0);
    for (int r = 0; r < realisations; ++r) {
        shape.seed = 100 + static_cast<unsigned>(r);
        testing::Signal signal = testing::make_signal(shape);
        Fit fit = run_refine(signal, {component_of(shape.tones[0]), component_of(shape.tones[1])});
        ASSERT_TRUE(fit.ok && fit.result.converged());
        const RefineResult& res = fit.result;
        double values[7] = {res.components[0].amp,
                            res.components[0].freq_hz,
                            phase_difference(res.components[0].phase, 1.0),
                            res.components[1].amp,
                            res.components[1].freq_hz,
                            phase_difference(res.components[1].phase, 2.0),
                            res.offset};
        double sds[7] = {res.components[0].amp_sd,
                         res.components[0].freq_hz_sd,
                         res.components[0].phase_sd,
                         res.components[1].amp_sd,
                         res.components[1].freq_hz_sd,
                         res.components[1].phase_sd,
                         res.offset_sd};
        for (int i = 0; i < 7; ++i) {
            estimates[i].push_back(values[i]);
            mean_sd[i] += sds[i] / realisations;
        }
    }
    const char* names[7] = {"amp 1", "freq 1", "phase 1", "amp 2", "freq 2", "phase 2", "offset"};
    for (int i = 0; i < 7; ++i) {
        double mean = 0.0, spread = 0.0;
        for (double e : estimates[i]) mean += e / realisations;
        for (double e : estimates[i]) spread += (e - mean) * (e - mean) / (realisations - 1);
        spread = std::sqrt(spread);
        EXPECT_NEAR(mean_sd[i] / spread, 1.0, 0.2) << names[i];
    }
}

TEST(Refine, HeldFrequenciesGiveTheLinearLeastSquaresSolution) {
    SignalShape shape{900, 300.0, {{1.5, 11.0, 0.4}, {0.6, 37.0, 2.2}, {0.2, 80.0, 5.5}},
                      1.1, 0.3,   7};
    testing::Signal signal = testing::make_signal(shape);
    // Frequencies a little off the truth, as a search leaves them; the amplitudes are rough.
    std::vector<double> hz = {11.01, 36.98, 80.03};
    std::vector<Component> start;
    for (std::size_t k = 0; k < hz.size(); ++k) start.push_back({0.5, two_pi * hz[k], 1.0});
    for (bool offset : {true, false}) {
        SCOPED_TRACE(offset ? "with offset" : "without offset");
        RefineOptions options;
        options.hold_frequencies = true;
        options.offset = offset;
        Fit fit = run_refine(signal, start, {}, options);
        ASSERT_TRUE(fit.ok) << fit.error;
        EXPECT_TRUE(fit.result.converged());

        // The same fit as a linear problem in absolute time, solved by a QR of the design matrix.
        const int n = static_cast<int>(signal.times.size());
        const int p = 2 * static_cast<int>(hz.size()) + (offset ? 1 : 0);
        Eigen::MatrixXd x(n, p);
        Eigen::VectorXd y(n);
        for (int i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < hz.size(); ++k) {
                x(i, 2 * k) = std::sin(two_pi * hz[k] * signal.times[i]);
                x(i, 2 * k + 1) = std::cos(two_pi * hz[k] * signal.times[i]);
            }
            if (offset) x(i, p - 1) = 1.0;
            y[i] = signal.values[i];
        }
        Eigen::VectorXd beta = x.householderQr().solve(y);
        for (std::size_t k = 0; k < hz.size(); ++k) {
            // c sin(wt) + d cos(wt) = amp sin(wt - phase): amp cos(phase) = c, -amp sin(phase) = d.
            double c = beta[2 * k], d = beta[2 * k + 1];
            const RefinedComponent& rc = fit.result.components[k];
            EXPECT_NEAR(rc.amp, std::hypot(c, d), 1e-9 * std::hypot(c, d));
            EXPECT_NEAR(phase_difference(rc.phase, std::atan2(-d, c)), 0.0, 1e-9);
            EXPECT_EQ(rc.freq_hz, hz[k]);
            EXPECT_EQ(rc.freq_hz_sd, 0.0);
        }
        if (offset) {
            EXPECT_NEAR(fit.result.offset, beta[p - 1], 1e-9);
        }
        // Standard deviations from the QR: s^2 (R^T R)^-1, which the refinement scales by the
        // residual's noise factor.
        Eigen::VectorXd r = y - x * beta;
        double s2 = r.squaredNorm() / (n - p);
        Eigen::MatrixXd cov = s2 * (x.transpose() * x).inverse();
        if (offset) {
            EXPECT_NEAR(fit.result.offset_sd / fit.result.offset_noise_factor,
                        std::sqrt(cov(p - 1, p - 1)), 1e-6);
        }
    }
}

// Gauss-Newton in (amp_k, hz_k, phase_k, offset) with the Jacobian in absolute time, from the
// refined values: where the refinement stopped, a fit of another form must stay.
TEST(Refine, AnIndependentFitFromTheResultStaysAndAgreesOnTheDeviations) {
    SignalShape shape{3000, 500.0, {{1.0, 13.0, 2.0}, {0.3, 14.1, 0.5}, {0.8, 101.0, 4.0}},
                      0.2,  0.25,  11};
    testing::Signal signal = testing::make_signal(shape);
    std::vector<Component> start;
    for (const Tone& t : shape.tones)
        start.push_back({t.amp * 1.1, two_pi * (t.hz + 0.02), t.phase - 0.2});
    Fit fit = run_refine(signal, start);
    ASSERT_TRUE(fit.ok && fit.result.converged());
    const RefineResult& res = fit.result;

    const int n = static_cast<int>(signal.times.size());
    const int k_count = 3, p = 3 * k_count + 1;
    Eigen::VectorXd q(p);
    for (int k = 0; k < k_count; ++k) {
        q[3 * k] = res.components[k].amp;
        q[3 * k + 1] = res.components[k].freq_hz;
        q[3 * k + 2] = res.components[k].phase;
    }
    q[p - 1] = res.offset;
    const Eigen::VectorXd refined = q;
    Eigen::MatrixXd jac(n, p);
    Eigen::VectorXd r(n);
    for (int iteration = 0; iteration < 5; ++iteration) {
        for (int i = 0; i < n; ++i) {
            double t = signal.times[i], model = q[p - 1];
            for (int k = 0; k < k_count; ++k) {
                double arg = two_pi * q[3 * k + 1] * t - q[3 * k + 2];
                model += q[3 * k] * std::sin(arg);
                jac(i, 3 * k) = std::sin(arg);
                jac(i, 3 * k + 1) = q[3 * k] * std::cos(arg) * two_pi * t;
                jac(i, 3 * k + 2) = -q[3 * k] * std::cos(arg);
            }
            jac(i, p - 1) = 1.0;
            r[i] = signal.values[i] - model;
        }
        q += jac.colPivHouseholderQr().solve(r);
    }
    Eigen::MatrixXd cov = (r.squaredNorm() / (n - p)) * (jac.transpose() * jac).inverse();
    for (int k = 0; k < k_count; ++k) {
        const RefinedComponent& c = res.components[k];
        // The white-noise deviations, before the residual's noise factor scales them.
        double sds[3] = {c.amp_sd / c.noise_factor, c.freq_hz_sd / c.noise_factor,
                         c.phase_sd / c.noise_factor};
        for (int j = 0; j < 3; ++j) {
            int i = 3 * k + j;
            SCOPED_TRACE("parameter " + std::to_string(i));
            EXPECT_LE(std::abs(q[i] - refined[i]), 0.05 * sds[j]);
            EXPECT_NEAR(std::sqrt(cov(i, i)) / sds[j], 1.0, 0.05);
        }
    }
    const double offset_sd = res.offset_sd / res.offset_noise_factor;
    EXPECT_LE(std::abs(q[p - 1] - refined[p - 1]), 0.05 * offset_sd);
    EXPECT_NEAR(std::sqrt(cov(p - 1, p - 1)) / offset_sd, 1.0, 0.05);
}

// Deviations that hold in coloured noise: AR(1) noise (coefficient 0.8 at 100 samples/s) holds
// some 60 times more power near 1.3 Hz than near 37.7 Hz. Over realisations, the spread of the
// refined amplitude and frequency of both tones is within 20 % of the median reported
// deviation, in AR(1) noise and in white noise alike.
TEST(Refine, DeviationsMatchTheSpreadInColouredAndWhiteNoise) {
    struct Case {
        const char* name;
        double coefficient;  // of the AR(1) noise; 0 for white noise
    } cases[] = {{"AR(1) noise", 0.8}, {"white noise", 0.0}};
    const int realisations = 120;
    const int n = 2000;
    const Tone tones[] = {{1.0, 1.3, 0.4}, {1.0, 37.7, 2.1}};
    const std::vector<Band> bands = {edges(1.0, 1.6), edges(37.0, 38.4)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<double>> estimates(4), deviations(4);
        for (int r = 0; r < realisations; ++r) {
            std::mt19937 random(7000 + static_cast<unsigned>(r));
            std::normal_distribution<double> normal(0.0, 0.3);
            testing::Signal signal;
            double noise = 0.0;
            for (int i = 0; i < n; ++i) {
                const double t = i / 100.0;
                noise = c.coefficient * noise + normal(random);
                double v = noise;
                for (const Tone& tone : tones)
                    v += tone.amp * std::sin(two_pi * tone.hz * t - tone.phase);
                signal.times.push_back(t);
                signal.values.push_back(v);
            }
            Fit fit = run_refine(signal, {component_of(tones[0]), component_of(tones[1])}, bands);
            ASSERT_TRUE(fit.ok && fit.result.converged()) << fit.error;
            for (int k = 0; k < 2; ++k) {
                const RefinedComponent& rc = fit.result.components[k];
                estimates[2 * k].push_back(rc.amp);
                deviations[2 * k].push_back(rc.amp_sd);
                estimates[2 * k + 1].push_back(rc.freq_hz);
                deviations[2 * k + 1].push_back(rc.freq_hz_sd);
            }
        }
        const char* names[4] = {"amp at 1.3 Hz", "freq at 1.3 Hz", "amp at 37.7 Hz",
                                "freq at 37.7 Hz"};
        for (int i = 0; i < 4; ++i) {
            double mean = 0.0, spread = 0.0;
            for (double e : estimates[i]) mean += e / realisations;
            for (double e : estimates[i]) spread += (e - mean) * (e - mean) / (realisations - 1);
            spread = std::sqrt(spread);
            std::vector<double> sorted = deviations[i];
            std::sort(sorted.begin(), sorted.end());
            const double median = sorted[sorted.size() / 2];
            std::printf("%s, %s: spread / median deviation = %.3f\n", c.name, names[i],
                        spread / median);
            EXPECT_NEAR(spread / median, 1.0, 0.2) << names[i];
        }
    }
}

// A band holding a strong tone and, where the search stopped, a weak one: the refinement ends
// on the strong one, and a scan of the band written here (a sine, a cosine and a constant at
// each frequency, by QR) finds nothing better by 9 s^2.
TEST(Refine, EndsOnTheBestPeakOfTheBand) {
    SignalShape shape{1000, 100.0, {{1.0, 11.0, 0.3}, {0.25, 11.8, 1.0}}, 0.0, 0.5, 3};
    testing::Signal signal = testing::make_signal(shape);
    const Band band = edges(10.5, 12.5);
    Fit fit = run_refine(signal, {component_of(shape.tones[1])}, {band});
    ASSERT_TRUE(fit.ok) << fit.error;
    const RefinedComponent& rc = fit.result.components[0];
    EXPECT_NEAR(rc.freq_hz, 11.0, 3.0 * rc.freq_hz_sd);
    EXPECT_NE(joined_notes(rc).find("moved to the band's best peak (from 11.8"), std::string::npos)
        << joined_notes(rc);
    // However the limit cuts the fit and its rounds short, the iterations never pass it.
    for (int limit = 1; limit <= 8; ++limit) {
        RefineOptions options;
        options.max_iterations = limit;
        const Fit cut = run_refine(signal, {component_of(shape.tones[1])}, {band}, options);
        ASSERT_TRUE(cut.ok);
        EXPECT_LE(cut.result.iterations, limit);
    }

    const int n = static_cast<int>(signal.times.size());
    auto rss_at = [&](double hz) {
        Eigen::MatrixXd x(n, 3);
        Eigen::VectorXd y(n);
        for (int i = 0; i < n; ++i) {
            x(i, 0) = std::sin(two_pi * hz * signal.times[i]);
            x(i, 1) = std::cos(two_pi * hz * signal.times[i]);
            x(i, 2) = 1.0;
            y[i] = signal.values[i];
        }
        return (y - x * x.householderQr().solve(y)).squaredNorm();
    };
    const double s2 = rss_at(rc.freq_hz) / (n - 4);
    const double own = rss_at(rc.freq_hz);
    const double span = signal.times.back() - signal.times.front();
    for (double hz = band.low(); hz <= band.high(); hz += 0.01 / span) {
        ASSERT_LE(own - rss_at(hz), 9.0 * s2) << hz;
    }
}

// Phases at an epoch: two epochs give phases that differ by 2 pi f dT (mod 2 pi), and the phase
// is known best near the middle of the record.
TEST(Refine, PhasesAtAnEpoch) {
    SignalShape shape{800, 50.0, {{1.0, 3.3, 0.7}}, 0.0, 0.2, 11};
    testing::Signal signal = testing::make_signal(shape);
    for (double& t : signal.times) t += 1000.0;  // a record far from t = 0
    RefineOptions middle, start;
    middle.has_epoch = start.has_epoch = true;
    middle.epoch = 1000.0 + 0.5 * (signal.times.back() - signal.times.front());
    start.epoch = 1000.0;
    Fit at_middle = run_refine(signal, {{1.0, two_pi * 3.3, 0.7}}, {}, middle);
    Fit at_start = run_refine(signal, {{1.0, two_pi * 3.3, 0.7}}, {}, start);
    Fit at_zero = run_refine(signal, {{1.0, two_pi * 3.3, 0.7}});
    ASSERT_TRUE(at_middle.ok && at_start.ok && at_zero.ok);
    const RefinedComponent& m = at_middle.result.components[0];
    const RefinedComponent& s = at_start.result.components[0];
    EXPECT_NEAR(
        phase_difference(m.phase - s.phase, -two_pi * m.freq_hz * (middle.epoch - start.epoch)),
        0.0, 1e-6);
    EXPECT_LT(m.phase_sd, s.phase_sd);
    EXPECT_LT(s.phase_sd, at_zero.result.components[0].phase_sd);
    EXPECT_EQ(at_middle.result.epoch, middle.epoch);
    EXPECT_EQ(m.amp, s.amp);
}

// A ring-down of damped modes, amp exp(-lambda t) sin(2 pi f t - phase), sampled from t = 0
// with white noise.
testing::Signal ring_down(const std::vector<Tone>& modes, const std::vector<double>& zetas, int n,
                          double rate, double noise, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, noise);
    testing::Signal signal;
    for (int i = 0; i < n; ++i) {
        const double t = i / rate;
        double v = normal(random);
        for (std::size_t k = 0; k < modes.size(); ++k) {
            const double omega = two_pi * modes[k].hz;
            const double lambda = zetas[k] * omega / std::sqrt(1.0 - zetas[k] * zetas[k]);
            v += modes[k].amp * std::exp(-lambda * t) * std::sin(omega * t - modes[k].phase);
        }
        signal.times.push_back(t);
        signal.values.push_back(v);
    }
    return signal;
}

// Ring-downs of one and of three modes (damping ratios 0.001 to 0.05): the truth within 4
// deviations, and over 100 realisations the spread of the decay rate and damping ratio within
// 20 % of the median reported deviation.
TEST(Refine, RingDownsGiveDampingWithDeviationsThatHold) {
    struct Case {
        const char* name;
        std::vector<Tone> modes;
        std::vector<double> zetas;
        std::vector<Band> bands;
    } cases[] = {
        {"one mode", {{1.0, 8.0, 0.3}}, {0.02}, {edges(7.0, 9.0)}},
        {"three modes",
         {{1.0, 6.0, 0.3}, {0.7, 17.0, 1.1}, {0.5, 31.0, 2.0}},
         {0.05, 0.01, 0.001},
         {edges(5.0, 7.0), edges(16.0, 18.0), edges(30.0, 32.0)}},
    };
    RefineOptions options;
    options.decay = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t k_count = c.modes.size();
        std::vector<std::vector<double>> estimates(2 * k_count), deviations(2 * k_count);
        for (int r = 0; r < 100; ++r) {
            testing::Signal signal = ring_down(c.modes, c.zetas, 1500, 200.0, 0.1, 500 + r);
            std::vector<Component> start;
            for (const Tone& m : c.modes) start.push_back({m.amp * 0.8, two_pi * m.hz, m.phase});
            Fit fit = run_refine(signal, start, c.bands, options);
            ASSERT_TRUE(fit.ok && fit.result.converged()) << fit.error;
            for (std::size_t k = 0; k < k_count; ++k) {
                const RefinedComponent& rc = fit.result.components[k];
                const double omega = two_pi * c.modes[k].hz;
                const double lambda = c.zetas[k] * omega / std::sqrt(1.0 - c.zetas[k] * c.zetas[k]);
                if (r == 0) {
                    EXPECT_LE(std::abs(rc.decay - lambda), 4.0 * rc.decay_sd) << k;
                    EXPECT_LE(std::abs(rc.zeta - c.zetas[k]), 4.0 * rc.zeta_sd) << k;
                    EXPECT_LE(std::abs(rc.amp - c.modes[k].amp), 4.0 * rc.amp_sd) << k;
                    EXPECT_LE(std::abs(rc.freq_hz - c.modes[k].hz), 4.0 * rc.freq_hz_sd) << k;
                    EXPECT_NEAR(rc.q, two_pi * rc.freq_hz / (2.0 * rc.decay), 1e-9 * rc.q) << k;
                }
                estimates[2 * k].push_back(rc.decay);
                deviations[2 * k].push_back(rc.decay_sd);
                estimates[2 * k + 1].push_back(rc.zeta);
                deviations[2 * k + 1].push_back(rc.zeta_sd);
            }
        }
        for (std::size_t i = 0; i < estimates.size(); ++i) {
            double mean = 0.0, spread = 0.0;
            const double count = static_cast<double>(estimates[i].size());
            for (double e : estimates[i]) mean += e / count;
            for (double e : estimates[i]) spread += (e - mean) * (e - mean) / (count - 1);
            spread = std::sqrt(spread);
            std::vector<double> sorted = deviations[i];
            std::sort(sorted.begin(), sorted.end());
            const double median = sorted[sorted.size() / 2];
            std::printf("%s, mode %zu, %s: spread / median deviation = %.3f\n", c.name, i / 2 + 1,
                        i % 2 == 0 ? "decay" : "zeta", spread / median);
            EXPECT_NEAR(spread / median, 1.0, 0.2) << "mode " << i / 2 + 1;
        }
    }
}

// A tone that does not decay: its decay within 3 deviations of 0, and noted as such.
TEST(Refine, AConstantToneHasNoDecayToTell) {
    SignalShape shape{1500, 200.0, {{1.0, 12.0, 0.4}}, 0.0, 0.3, 17};
    testing::Signal signal = testing::make_signal(shape);
    RefineOptions options;
    options.decay = true;
    Fit fit = run_refine(signal, {component_of(shape.tones[0])}, {edges(11.0, 13.0)}, options);
    ASSERT_TRUE(fit.ok) << fit.error;
    const RefinedComponent& rc = fit.result.components[0];
    EXPECT_LE(rc.decay, 3.0 * rc.decay_sd);
    EXPECT_NE(joined_notes(rc).find("decay cannot be told from 0"), std::string::npos)
        << joined_notes(rc);
}

// Tones on a quadratic: the trend's coefficients (of x = (t - t_mid) / (T / 2)) and the tones
// within 4 deviations of the truth.
TEST(Refine, TonesOnAQuadraticTrend) {
    SignalShape shape{2000, 100.0, {{0.8, 3.0, 0.5}, {0.4, 11.0, 1.5}}, 0.0, 0.2, 23};
    testing::Signal signal = testing::make_signal(shape);
    const double t_mid = 0.5 * (signal.times.front() + signal.times.back());
    const double half = 0.5 * (signal.times.back() - signal.times.front());
    const double truth[3] = {2.0, 1.5, -0.7};  // offset, x, x^2
    for (std::size_t i = 0; i < signal.times.size(); ++i) {
        const double x = (signal.times[i] - t_mid) / half;
        signal.values[i] += truth[0] + truth[1] * x + truth[2] * x * x;
    }
    RefineOptions options;
    options.trend = 2;
    Fit fit = run_refine(signal, {component_of(shape.tones[0]), component_of(shape.tones[1])},
                         {edges(2.5, 3.5), edges(10.5, 11.5)}, options);
    ASSERT_TRUE(fit.ok && fit.result.converged()) << fit.error;
    const RefineResult& r = fit.result;
    ASSERT_EQ(r.trend.size(), 2u);
    EXPECT_LE(std::abs(r.offset - truth[0]), 4.0 * r.offset_sd);
    EXPECT_LE(std::abs(r.trend[0] - truth[1]), 4.0 * r.trend_sd[0]);
    EXPECT_LE(std::abs(r.trend[1] - truth[2]), 4.0 * r.trend_sd[1]);
    shape.offset = truth[0];
    expect_truth_within(r, shape, 4.0);
}

// An independent check of the damped model's optimum: Gauss-Newton in (amp, f, phase, lambda)
// per mode and the offset, written here in absolute time from the refinement's result, moves
// nothing by more than 0.05 deviation.
TEST(Refine, AnIndependentFitOfDampedModesStays) {
    const std::vector<Tone> modes = {{1.0, 6.0, 0.3}, {0.6, 14.0, 1.2}};
    testing::Signal signal = ring_down(modes, {0.01, 0.03}, 1200, 100.0, 0.05, 99);
    RefineOptions options;
    options.decay = true;
    Fit fit = run_refine(signal, {{0.8, two_pi * 6.0, 0.3}, {0.5, two_pi * 14.0, 1.2}},
                         {edges(5.0, 7.0), edges(13.0, 15.0)}, options);
    ASSERT_TRUE(fit.ok && fit.result.converged())
        << fit.error << fit.result.iterations << " " << stop_reason(fit.result.stop);
    const RefineResult& res = fit.result;
    const int k_count = 2, p = 4 * k_count + 1, n = static_cast<int>(signal.times.size());
    Eigen::VectorXd q(p);
    for (int k = 0; k < k_count; ++k) {
        const RefinedComponent& c = res.components[k];
        q.segment(4 * k, 4) << c.amp, c.freq_hz, c.phase, c.decay;
    }
    q[p - 1] = res.offset;
    const Eigen::VectorXd refined = q;
    for (int iteration = 0; iteration < 5; ++iteration) {
        Eigen::MatrixXd jac(n, p);
        Eigen::VectorXd r(n);
        for (int i = 0; i < n; ++i) {
            const double t = signal.times[i] - res.epoch;
            double model = q[p - 1];
            for (int k = 0; k < k_count; ++k) {
                const double amp = q[4 * k], hz = q[4 * k + 1], phase = q[4 * k + 2];
                const double lambda = q[4 * k + 3];
                const double e = std::exp(-lambda * t), arg = two_pi * hz * t - phase;
                model += amp * e * std::sin(arg);
                jac(i, 4 * k) = e * std::sin(arg);
                jac(i, 4 * k + 1) = amp * e * std::cos(arg) * two_pi * t;
                jac(i, 4 * k + 2) = -amp * e * std::cos(arg);
                jac(i, 4 * k + 3) = -t * amp * e * std::sin(arg);
            }
            jac(i, p - 1) = 1.0;
            r[i] = signal.values[i] - model;
        }
        q += jac.colPivHouseholderQr().solve(r);
    }
    for (int k = 0; k < k_count; ++k) {
        const RefinedComponent& c = res.components[k];
        const double sds[4] = {c.amp_sd, c.freq_hz_sd, c.phase_sd, c.decay_sd};
        for (int j = 0; j < 4; ++j) {
            EXPECT_LE(std::abs(q[4 * k + j] - refined[4 * k + j]), 0.05 * sds[j])
                << "mode " << k + 1 << " parameter " << j;
        }
    }
    EXPECT_LE(std::abs(q[p - 1] - refined[p - 1]), 0.05 * res.offset_sd);
}

// Variable projection (the default) and stepping every parameter together are two ways to the
// same least-squares minimum: from rough starts of close damped modes, one record and three
// channels sharing them, both converge there, and the projection in no more iterations.
TEST(Refine, ProjectionReachesTheFullFitsMinimumInNoMoreIterations) {
    const std::vector<Tone> modes = {{1.0, 10.0, 0.3}, {0.7, 10.8, 1.2}, {0.5, 23.0, 2.0}};
    const std::vector<double> zetas = {0.01, 0.02, 0.015};
    std::vector<Component> start;
    start.reserve(modes.size());
    for (const Tone& m : modes) start.push_back({1.0, two_pi * (m.hz + 0.03), 0.0});
    std::vector<StartComponent> starts = search_start(start);
    for (std::size_t k = 0; k < modes.size(); ++k)
        starts[k].decay = 1.3 * zetas[k] * two_pi * modes[k].hz;
    WorkerPool pool(2);
    std::vector<testing::Signal> signals;
    signals.reserve(3);
    const double gains[3] = {1.0, -0.6, 0.4};
    for (unsigned c = 0; c < 3; ++c) {
        std::vector<Tone> shaped = modes;
        for (std::size_t k = 0; k < shaped.size(); ++k) shaped[k].amp *= gains[c] + 0.3 * k;
        signals.push_back(ring_down(shaped, zetas, 800, 100.0, 0.01, 40 + c));
    }
    RefineOptions projected, full;
    projected.decay = full.decay = true;
    full.project = false;

    const auto one = [&](const RefineOptions& options) {
        return refine_record(signals[0].times, signals[0].values, starts, {}, options, pool)
            .value();
    };
    const RefineResult p = one(projected), f = one(full);
    ASSERT_TRUE(p.converged() && f.converged()) << p.iterations << " " << f.iterations;
    EXPECT_LE(p.iterations, f.iterations);
    for (std::size_t k = 0; k < modes.size(); ++k) {
        const RefinedComponent &a = p.components[k], &b = f.components[k];
        EXPECT_LE(std::abs(a.freq_hz - b.freq_hz), 0.01 * b.freq_hz_sd) << k;
        EXPECT_LE(std::abs(a.decay - b.decay), 0.01 * b.decay_sd) << k;
        EXPECT_LE(std::abs(a.amp - b.amp), 0.01 * b.amp_sd) << k;
        EXPECT_NEAR(a.freq_hz_sd, b.freq_hz_sd, 1e-6 * b.freq_hz_sd) << k;
    }

    std::vector<ChannelPoints> points;
    points.reserve(signals.size());
    for (const testing::Signal& signal : signals) points.push_back({signal.times, signal.values});
    const auto joint = [&](const RefineOptions& options) {
        return refine_channels(points, starts, {}, options, pool).value();
    };
    const ChannelsResult jp = joint(projected), jf = joint(full);
    ASSERT_TRUE(jp.converged() && jf.converged()) << jp.iterations << " " << jf.iterations;
    EXPECT_LE(jp.iterations, jf.iterations);
    for (std::size_t k = 0; k < modes.size(); ++k) {
        const SharedMode &a = jp.modes.modes[k], &b = jf.modes.modes[k];
        EXPECT_LE(std::abs(a.freq_hz - b.freq_hz), 0.01 * b.freq_hz_sd) << k;
        EXPECT_LE(std::abs(a.decay - b.decay), 0.01 * b.decay_sd) << k;
    }
}

TEST(Refine, StartsUnusableComponentsAgainFromTheSpectrumInTheirBand) {
    SignalShape shape{4000, 1000.0, {{1.5, 17.0, 1.0}, {0.8, 43.0, 2.0}, {0.3, 88.0, 3.0}},
                      2.5,  0.2,    21};
    testing::Signal signal = testing::make_signal(shape);
    std::vector<Band> bands = {edges(15.0, 19.0), edges(40.0, 46.0), edges(84.0, 92.0)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Component second;
        const char* note;
    } cases[] = {
        {"amplitude 0", {0.0, two_pi * 44.0, 1.0}, "amplitude is 0"},
        {"pushed out of its band", {0.8, two_pi * 60.0, 2.0}, "outside its band"},
        {"not finite", {nan, two_pi * 43.0, 2.0}, "not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Component> start = {component_of(shape.tones[0]), c.second, {0.0, 0.0, 0.0}};
        Fit fit = run_refine(signal, start, bands);
        ASSERT_TRUE(fit.ok) << fit.error;
        EXPECT_TRUE(fit.result.converged());
        expect_truth_within(fit.result, shape, 3.0);
        ASSERT_FALSE(fit.result.components[1].notes.empty());
        EXPECT_NE(fit.result.components[1].notes[0].find(c.note), std::string::npos)
            << fit.result.components[1].notes[0];
        EXPECT_NE(fit.result.components[1].notes[0].find("started again"), std::string::npos);
    }
}

TEST(Refine, NamesComponentsTheDataCannotTellApart) {
    SignalShape shape{1000, 500.0, {{1.0, 30.0, 1.0}}, 0.0, 0.1, 5};
    testing::Signal signal = testing::make_signal(shape);
    // Two starts on the very frequency of one tone, frequencies held: their columns coincide.
    RefineOptions options;
    options.hold_frequencies = true;
    Fit fit =
        run_refine(signal, {{0.5, two_pi * 30.0, 1.0}, {0.5, two_pi * 30.0, 1.0}}, {}, options);
    ASSERT_TRUE(fit.ok) << fit.error;
    for (int k = 0; k < 2; ++k) {
        const RefinedComponent& c = fit.result.components[k];
        EXPECT_TRUE(std::isnan(c.amp_sd) && std::isnan(c.phase_sd));
        EXPECT_FALSE(is_significant(c));
        EXPECT_NE(joined_notes(c).find("undetermined"), std::string::npos) << joined_notes(c);
        ASSERT_FALSE(c.notes.empty());
        EXPECT_NE(c.notes[0].find("cannot be told apart from component " + std::to_string(2 - k)),
                  std::string::npos)
            << c.notes[0];
    }
    EXPECT_TRUE(std::isfinite(fit.result.offset_sd));
    // The sum of the two still fits the tone.
    EXPECT_NEAR(fit.result.rms_after, 0.1, 0.01);

    // With frequencies free, one component takes the tone and the other is named: either as
    // indistinguishable from it or as not significant.
    Fit free_fit = run_refine(signal, {{0.5, two_pi * 30.0, 1.0}, {0.5, two_pi * 30.001, 1.0}});
    ASSERT_TRUE(free_fit.ok);
    double total = 0.0;
    int named = 0;
    for (const RefinedComponent& c : free_fit.result.components) {
        EXPECT_TRUE(std::isfinite(c.amp));
        if (std::abs(c.freq_hz - 30.0) < 0.01) total += c.amp;
        if (!c.notes.empty()) ++named;
    }
    EXPECT_NEAR(total, 1.0, 0.02);
    EXPECT_GE(named, 1);
}

// A component the search put on the highest noise peak of the whole range is significant in at
// most about 1 % of pure-noise records (its false-alarm probability counts every frequency up to
// the Nyquist frequency): over 200 records 9 or more would have a probability below 5e-4. A tone
// of true S/N about 10 is significant in every record, with a false-alarm probability far below
// the level (where the noise beside it happens to measure high, its few frequencies' own scatter
// is allowed for, and the probability is 1e-5 rather than 1e-20).
TEST(Refine, NoiseIsSignificantInAtMostOnePercentOfRecordsAndATonesIsAlways) {
    int noise_significant = 0, tone_significant = 0;
    for (unsigned seed = 0; seed < 200; ++seed) {
        for (bool with_tone : {false, true}) {
            SignalShape shape{1000, 100.0, {}, 0.0, 1.0, 500 + seed};
            if (with_tone) shape.tones = {{0.5, 23.0, 1.0}};
            testing::Signal signal = testing::make_signal(shape);
            // Amplitude 0: started again at the best peak of 0.1 Hz to the Nyquist frequency.
            const Fit fit = run_refine(signal, {{0.0, two_pi * 20.0, 0.0}}, {edges(0.1, 50.0)});
            ASSERT_TRUE(fit.ok) << fit.error;
            const RefinedComponent& c = fit.result.components[0];
            (with_tone ? tone_significant : noise_significant) += is_significant(c) ? 1 : 0;
            if (with_tone) {
                EXPECT_LT(c.fap, 1e-3);
            }
        }
    }
    EXPECT_LE(noise_significant, 8);
    EXPECT_EQ(tone_significant, 200);
}

// The sums run over stripes of rows fixed by the record, not by the threads: refined.csv is the
// same file, byte for byte, from 1, 2 or 3 threads, in the plain model and with decays and a
// trend (restarts, band scans and noise factors included).
TEST(Refine, TheSameFileForAnyNumberOfThreads) {
    const SignalShape shape{30000, 2000.0, {{1.0, 50.0, 0.3}, {0.5, 120.0, 1.0}, {0.2, 333.0, 2.0}},
                            0.4,   0.3,    11};
    const testing::Signal signal = testing::make_signal(shape);
    const std::vector<Component> start = {component_of({0.8, 50.02, 0.0}),
                                          component_of({0.4, 119.99, 0.0}),
                                          component_of({0.1, 333.05, 0.0})};
    const std::vector<Band> bands = {edges(45, 55), edges(110, 130), edges(320, 340)};
    RefineOptions damped;
    damped.decay = true;
    damped.trend = 2;
    testing::TempDir dir;
    for (const RefineOptions& options : {RefineOptions{}, damped}) {
        std::string first;
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, decay " +
                         std::to_string(options.decay));
            WorkerPool pool(threads);
            const Result<RefineResult> result = refine_record(
                signal.times, signal.values, search_start(start), bands, options, pool);
            ASSERT_TRUE(result) << result.error();
            const Status written = write_refined_csv(dir.path() / "refined.csv", *result);
            ASSERT_TRUE(written) << written.error();
            const std::string file = dir.read("refined.csv");
            if (first.empty()) first = file;
            EXPECT_EQ(file, first);
        }
    }
}

TEST(Refine, RefusesFewerPointsThanParametersAndMarksAFitCutShort) {
    SignalShape shape{6, 10.0, {{1.0, 1.0, 0.0}, {0.5, 3.0, 0.0}}, 0.0, 0.0, 1};
    testing::Signal signal = testing::make_signal(shape);
    Fit fit = run_refine(signal, {component_of(shape.tones[0]), component_of(shape.tones[1])});
    EXPECT_FALSE(fit.ok);
    EXPECT_NE(fit.error.find("7 parameters"), std::string::npos) << fit.error;

    SignalShape longer{500, 100.0, {{1.0, 5.0, 0.0}}, 0.0, 0.1, 1};
    testing::Signal s = testing::make_signal(longer);
    RefineOptions options;
    options.max_iterations = 1;
    Fit cut = run_refine(s, {{0.5, two_pi * 5.05, 1.0}}, {}, options);
    ASSERT_TRUE(cut.ok);
    EXPECT_FALSE(cut.result.converged());
    EXPECT_EQ(cut.result.components[0].notes.back(), "not converged");
    // Where it stopped is no answer yet: not rated, though the tone is plain (S/N near 100).
    EXPECT_TRUE(std::isnan(cut.result.components[0].fap));
    EXPECT_FALSE(is_significant(cut.result.components[0]));
    EXPECT_TRUE(is_significant(run_refine(s, {{0.5, two_pi * 5.05, 1.0}}).result.components[0]));
    // Channels fitted together likewise: the mode and each channel's part.
    std::vector<double> half(s.values.size());
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = 0.5 * s.values[i];
    const ChannelPoints channels[] = {{s.times, s.values}, {s.times, half}};
    WorkerPool pool(2);
    const std::vector<Component> start = {{0.5, two_pi * 5.05, 1.0}};
    const Result<ChannelsResult> joint =
        refine_channels(channels, search_start(start), {}, options, pool);
    ASSERT_TRUE(joint) << joint.error();
    EXPECT_FALSE(joint->converged());
    EXPECT_TRUE(std::isnan(joint->modes.modes[0].fap));
    EXPECT_FALSE(joint->modes.modes[0].significant);
    for (const RefineResult& channel : joint->channels)
        EXPECT_FALSE(is_significant(channel.components[0]));
}

}  // namespace
}  // namespace wavetrak

namespace wavetrak {
namespace {

// Times of a survey: 600 over 200 nights (a seasonal gap from night 80 to 120), each within
// three hours of midnight, so that the sampling repeats every day: the spectral window peaks at
// 1 cycle/day.
std::vector<double> survey_times(unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> times;
    while (times.size() < 600) {
        const int night = static_cast<int>(uniform(random) * 200.0);
        if (night >= 80 && night < 120) continue;
        times.push_back(night + (uniform(random) - 0.5) * 0.25);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// A line at 0.37 cycles/day in unit noise on survey times: at amplitude 0.3, where it is
// significant, a 1-day alias (0.63 or 1.37) fits within 9 s^2 of it (the drop in the sum of squares
// differs by about N A^2 / 2 (1 - 0.906^2) = 4.9) and the note says so; at amplitude 1 (a
// difference of 54) it does not. Even times never get the note.
TEST(Refine, NotesALineWhoseAliasFitsNearlyAsWell) {
    WorkerPool pool(1);
    const struct {
        double amp;
        bool ambiguous;
    } cases[] = {{0.3, true}, {1.0, false}};
    for (const auto& c : cases) {
        int significant = 0;
        for (unsigned seed = 1; seed <= 6; ++seed) {
            const std::vector<double> times = survey_times(seed);
            std::mt19937_64 random(seed);
            std::normal_distribution<double> gauss;
            std::vector<double> values(times.size());
            for (std::size_t i = 0; i < times.size(); ++i) {
                values[i] = c.amp * std::sin(2.0 * std::numbers::pi * 0.37 * times[i] + 1.0) +
                            gauss(random);
            }
            const Component start[] = {{c.amp, 2.0 * std::numbers::pi * 0.37, -1.0}};
            const Band bands[] = {{0.37, 0.01}};
            RefineOptions options;
            options.frequency_unit = "c/d";
            const Result<RefineResult> result =
                refine_record(times, values, search_start(start), bands, options, pool);
            ASSERT_TRUE(result) << result.error();
            const RefinedComponent& r = result->components[0];
            if (!is_significant(r)) continue;
            ++significant;
            std::string alias;
            for (const std::string& note : r.notes) {
                if (note.rfind("alias of ", 0) == 0) alias = note;
            }
            EXPECT_EQ(!alias.empty(), c.ambiguous) << c.amp << ", seed " << seed << ": " << alias;
            if (!alias.empty()) {
                // 1.37 or 0.63: the line a cycle a day above or below.
                const double named = std::stod(alias.substr(9));
                EXPECT_LT(std::min(std::abs(named - 1.37), std::abs(named - 0.63)), 0.01) << alias;
            }
        }
        EXPECT_GE(significant, 2) << c.amp;
    }
    // Even times: no alias within the range searched.
    std::vector<double> times, values;
    std::mt19937_64 random(3);
    std::normal_distribution<double> gauss;
    for (int i = 0; i < 600; ++i) {
        times.push_back(i / 3.0);
        values.push_back(0.3 * std::sin(2.0 * std::numbers::pi * 0.37 * times.back()) +
                         gauss(random));
    }
    const Component start[] = {{0.3, 2.0 * std::numbers::pi * 0.37, 0.0}};
    const Band bands[] = {{0.37, 0.01}};
    const Result<RefineResult> result =
        refine_record(times, values, search_start(start), bands, RefineOptions{}, pool);
    ASSERT_TRUE(result) << result.error();
    for (const std::string& note : result->components[0].notes)
        EXPECT_EQ(note.rfind("alias of ", 0), std::string::npos) << note;
}

// Channels on survey times: a mode at 0.37 cycles/day of amplitude 0.3 and 0.25 in unit noise,
// significant, is noted ambiguous where a channel's 1-day alias fits nearly as well, in the
// channel's notes and the mode's (modes.csv), naming the channel and the alias.
TEST(Refine, NotesAModeWhoseAliasFitsNearlyAsWellInAChannel) {
    WorkerPool pool(1);
    int noted = 0;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const std::vector<double> times = survey_times(seed);
        std::vector<std::vector<double>> values(2, std::vector<double>(times.size()));
        std::mt19937_64 random(seed);
        std::normal_distribution<double> gauss;
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < times.size(); ++i) {
                values[c][i] = (c == 0 ? 0.3 : 0.25) *
                                   std::sin(2.0 * std::numbers::pi * 0.37 * times[i] + 1.0) +
                               gauss(random);
            }
        }
        const ChannelPoints channels[] = {{times, values[0]}, {times, values[1]}};
        const Component start[] = {{0.3, 2.0 * std::numbers::pi * 0.37, -1.0}};
        const Band bands[] = {{0.37, 0.01}};
        RefineOptions options;
        options.frequency_unit = "c/d";
        const Result<ChannelsResult> result =
            refine_channels(channels, search_start(start), bands, options, pool);
        ASSERT_TRUE(result) << result.error();
        const SharedMode& mode = result->modes.modes[0];
        std::string alias;
        for (const std::string& note : mode.notes)
            if (note.rfind("alias of ", 0) == 0) alias = note;
        if (alias.empty()) continue;
        ++noted;
        EXPECT_TRUE(mode.significant);
        EXPECT_NE(alias.find(" in channel "), std::string::npos) << alias;
        const double named = std::stod(alias.substr(9));
        EXPECT_LT(std::min(std::abs(named - 1.37), std::abs(named - 0.63)), 0.01) << alias;
    }
    EXPECT_GE(noted, 2);
}

}  // namespace
}  // namespace wavetrak
