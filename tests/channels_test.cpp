// Channels fitted together, checked against the modes of a spring-mass chain worked out here
// from its eigenproblem, and against the spread of the estimates over noise realisations.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "formats/refined_csv.h"
#include "identify/channel_lines.h"
#include "refine/channels_refine.h"
#include "refine/notes.h"

namespace wavetrak {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// A chain of masses between two walls, joined by springs, with damping C = alpha M + beta K:
// its modes from K phi = omega^2 M phi, each decaying at zeta omega and ringing at
// omega sqrt(1 - zeta^2).
struct Chain {
    Eigen::VectorXd damped, decay;  // rad/s, 1/s
    Eigen::MatrixXd phi;            // a column per mode
    Eigen::VectorXd modal;          // each mode's share of the initial velocity
};

Chain chain_of(const std::vector<double>& masses, const std::vector<double>& springs,
               const Eigen::Vector3d& blow, double alpha = 0.5, double beta = 2e-4) {
    const int n = static_cast<int>(masses.size());
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, n), k = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        m(i, i) = masses[static_cast<std::size_t>(i)];
        k(i, i) = springs[static_cast<std::size_t>(i)] + springs[static_cast<std::size_t>(i) + 1];
        if (i + 1 < n) k(i, i + 1) = k(i + 1, i) = -springs[static_cast<std::size_t>(i) + 1];
    }
    const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> eigen(k, m);
    Chain chain;
    chain.phi = eigen.eigenvectors();
    const Eigen::VectorXd omega = eigen.eigenvalues().cwiseSqrt();
    const Eigen::VectorXd zeta = (alpha / 2.0) * omega.cwiseInverse() + (beta / 2.0) * omega;
    chain.decay = zeta.cwiseProduct(omega);
    chain.damped = omega.cwiseProduct((1.0 - zeta.array().square()).sqrt().matrix());
    chain.modal.resize(n);
    for (int j = 0; j < n; ++j) {
        const Eigen::VectorXd p = chain.phi.col(j);
        chain.modal[j] = p.dot(m * blow) / p.dot(m * p);
    }
    return chain;
}

// What each sensor (a row: its weights on the masses' displacements) reads of each mode.
Eigen::MatrixXd readings(const Chain& chain, const Eigen::MatrixXd& sensors) {
    return sensors * chain.phi;
}

struct Channel {
    std::vector<double> times, values;
};

// A sensor's free decay after the blow (times in s, values in mm), with white noise; a sensor
// `late` seconds late reads at t what happened at t - late.
Channel record(const Chain& chain, const Eigen::RowVectorXd& shape, std::vector<double> times,
               double noise, std::mt19937_64& rng, double late = 0.0) {
    std::normal_distribution<double> gauss(0.0, noise);
    Channel c{std::move(times), {}};
    for (double t_read : c.times) {
        const double t = t_read - late;
        double v = 0.0;
        for (int j = 0; j < chain.damped.size(); ++j) {
            v += 1000.0 * shape[j] * chain.modal[j] / chain.damped[j] *
                 std::exp(-chain.decay[j] * t) * std::sin(chain.damped[j] * t);
        }
        c.values.push_back(v + gauss(rng));
    }
    return c;
}

std::vector<double> grid(double start, double rate, int n, double jitter, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> shift(-jitter, jitter);
    std::vector<double> t;
    t.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) t.push_back(start + (i + shift(rng)) / rate);
    return t;
}

struct JointRun {
    ChannelsResult result;
    bool ok = false;
    std::string error;
};

// The channels fitted together from starts a little off the chain's frequencies.
JointRun fit_channels(const std::vector<Channel>& channels, const Chain& chain,
                      double start_error = 0.003) {
    std::vector<ChannelPoints> points;
    points.reserve(channels.size());
    for (const Channel& c : channels) points.push_back({c.times, c.values});
    std::vector<Component> start;
    std::vector<Band> bands;
    for (int j = 0; j < chain.damped.size(); ++j) {
        start.push_back({5.0, chain.damped[j] * (1.0 + start_error), 0.0});
        bands.push_back({chain.damped[j] / two_pi, 1.0});
    }
    RefineOptions options;
    options.decay = true;
    WorkerPool pool(2);
    Result<ChannelsResult> fitted =
        refine_channels(points, search_start(start), bands, options, pool);
    if (!fitted) return {{}, false, fitted.error()};
    return {*std::move(fitted), true, {}};
}

const std::vector<double> uneven_masses = {1.0, 1.5, 0.8};
const std::vector<double> uneven_springs = {1600.0, 1200.0, 1400.0, 1000.0};

Eigen::MatrixXd four_sensors() {
    Eigen::MatrixXd s(4, 3);
    s << 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 1;  // three masses and the third spring's stretch
    return s;
}

// Each channel on times of its own: 100 Hz, 80 Hz jittered, 120 Hz from 0.3 s, 90 Hz; the third
// `late` seconds late.
std::vector<Channel> chain_record(const Chain& chain, const Eigen::MatrixXd& shapes,
                                  std::mt19937_64& rng, double noise = 0.05, double late = 0.0) {
    const std::vector<double> times[4] = {
        grid(0.0, 100.0, 1000, 0.0, rng), grid(0.0, 80.0, 800, 0.3, rng),
        grid(0.3, 120.0, 1100, 0.0, rng), grid(0.05, 90.0, 880, 0.1, rng)};
    std::vector<Channel> channels;
    channels.reserve(static_cast<std::size_t>(shapes.rows()));
    for (int s = 0; s < shapes.rows(); ++s)
        channels.push_back(
            record(chain, shapes.row(s), times[s % 4], noise, rng, s == 2 ? late : 0.0));
    return channels;
}

double spread(const std::vector<double>& x) {
    double mean = 0.0, ss = 0.0;
    for (double v : x) mean += v / static_cast<double>(x.size());
    for (double v : x) ss += (v - mean) * (v - mean);
    return std::sqrt(ss / static_cast<double>(x.size() - 1));
}

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

// The chain's modes within their deviations of the eigenproblem's, on channels of different
// times; over 60 noise realisations the spread of each shared frequency, decay and natural
// frequency (sqrt(omega^2 + lambda^2) of the eigenproblem), and of each
// channel's amplitude ratio and phase against the reference, within 0.7 to 1.4 of the median
// deviation reported; the shared frequency's deviation below that of the reference channel
// refined alone; no channel of a common clock said to be late.
TEST(Channels, TheChainsModesWithHonestDeviations) {
    const Chain chain = chain_of(uneven_masses, uneven_springs, Eigen::Vector3d(1, 0, 0));
    const Eigen::MatrixXd shapes = readings(chain, four_sensors());
    std::mt19937_64 rng(5);
    // Per mode: frequency, decay, natural frequency, then per channel 2..4 ratio and phase.
    constexpr int per_mode = 3 + 2 * 3;
    int delays_said = 0;
    std::vector<std::vector<double>> estimates(3 * per_mode), deviations(3 * per_mode);
    for (int realisation = 0; realisation < 60; ++realisation) {
        const std::vector<Channel> channels = chain_record(chain, shapes, rng);
        const JointRun run = fit_channels(channels, chain);
        ASSERT_TRUE(run.ok) << run.error;
        ASSERT_TRUE(run.result.converged()) << stop_reason(run.result.stop);
        for (int j = 0; j < 3; ++j) {
            const SharedMode& m = run.result.modes.modes[static_cast<std::size_t>(j)];
            const double truth[3] = {chain.damped[j] / two_pi, chain.decay[j],
                                     std::hypot(chain.damped[j], chain.decay[j]) / two_pi};
            const double values[3] = {m.freq_hz, m.decay, m.freq_natural_hz};
            const double sds[3] = {m.freq_hz_sd, m.decay_sd, m.freq_natural_hz_sd};
            ASSERT_TRUE(m.significant);
            ASSERT_EQ(m.shape.size(), 4u);
            for (int q = 0; q < 3; ++q) {
                estimates[static_cast<std::size_t>(j * per_mode + q)].push_back(values[q] -
                                                                                truth[q]);
                deviations[static_cast<std::size_t>(j * per_mode + q)].push_back(sds[q]);
                if (realisation == 0) {
                    EXPECT_LE(std::abs(values[q] - truth[q]), 4.0 * sds[q]);
                }
            }
            for (int c = 1; c < 4; ++c) {
                const ShapeEntry& e = m.shape[static_cast<std::size_t>(c)];
                const double signed_truth = shapes(c, j) / shapes(0, j);
                const double phase_truth = signed_truth < 0.0 ? std::numbers::pi : 0.0;
                const double phase_error = std::remainder(e.phase - phase_truth, two_pi);
                const std::size_t slot = static_cast<std::size_t>(j * per_mode + 1 + 2 * c);
                estimates[slot].push_back(e.ratio - std::abs(signed_truth));
                deviations[slot].push_back(e.ratio_sd);
                estimates[slot + 1].push_back(phase_error);
                deviations[slot + 1].push_back(e.phase_sd);
                if (realisation == 0) {
                    EXPECT_LE(std::abs(e.ratio - std::abs(signed_truth)), 4.0 * e.ratio_sd);
                    EXPECT_LE(std::abs(phase_error), 4.0 * e.phase_sd);
                }
            }
            for (const RefineResult& r : run.result.channels) {
                EXPECT_EQ(r.components[static_cast<std::size_t>(j)].freq_hz, m.freq_hz);
            }
        }
        for (const ChannelDelay& d : run.result.delays) delays_said += d.apparent ? 1 : 0;
        if (realisation == 0) {
            RefineOptions options;
            options.decay = true;
            WorkerPool pool(2);
            std::vector<Component> start;
            start.reserve(3);
            for (int j = 0; j < 3; ++j) start.push_back({5.0, chain.damped[j] * 1.003, 0.0});
            const Result<RefineResult> fitted = refine_record(
                channels[0].times, channels[0].values, search_start(start), {}, options, pool);
            ASSERT_TRUE(fitted) << fitted.error();
            const RefineResult& alone = *fitted;
            for (int j = 0; j < 3; ++j) {
                EXPECT_LT(run.result.modes.modes[static_cast<std::size_t>(j)].freq_hz_sd,
                          alone.components[static_cast<std::size_t>(j)].freq_hz_sd);
            }
        }
    }
    EXPECT_EQ(delays_said, 0);
    const char* names[per_mode] = {"frequency", "decay",   "natural frequency",
                                   "ratio 2",   "phase 2", "ratio 3",
                                   "phase 3",   "ratio 4", "phase 4"};
    for (std::size_t i = 0; i < estimates.size(); ++i) {
        if (estimates[i].empty()) continue;
        const double ratio = spread(estimates[i]) / median(deviations[i]);
        SCOPED_TRACE(std::string("mode ") + std::to_string(i / per_mode + 1) + " " +
                     names[i % per_mode]);
        EXPECT_GE(ratio, 0.7);
        EXPECT_LE(ratio, 1.4);
    }
}

// A sensor one sample late: its phases against the reference grow as 2 pi f times the delay
// across the modes, so the channel is said to be late by about that, within its deviation, and
// no other channel is.
TEST(Channels, AChannelThatIsLateIsSaidToBe) {
    const Chain chain = chain_of(uneven_masses, uneven_springs, Eigen::Vector3d(1, 0, 0));
    const Eigen::MatrixXd shapes = readings(chain, four_sensors());
    std::mt19937_64 rng(11);
    for (const double late : {1.0 / 120.0, -0.5 / 120.0}) {
        SCOPED_TRACE(late);
        const JointRun run = fit_channels(chain_record(chain, shapes, rng, 0.05, late), chain);
        ASSERT_TRUE(run.ok) << run.error;
        ASSERT_EQ(run.result.delays.size(), 4u);
        const ChannelDelay& d = run.result.delays[2];
        EXPECT_TRUE(d.apparent);
        EXPECT_EQ(d.modes, 3);
        EXPECT_LE(std::abs(d.seconds - late), 4.0 * d.seconds_sd);
        EXPECT_FALSE(run.result.delays[1].apparent);
        EXPECT_FALSE(run.result.delays[3].apparent);
        const std::vector<std::string>& notes = run.result.channels[2].components[0].notes;
        ASSERT_FALSE(notes.empty());
        EXPECT_NE(notes.back().find(late > 0 ? "looks late by" : "looks early by"),
                  std::string::npos)
            << notes.back();
    }
}

// A chain of equal masses: the middle mass stands still in the second mode. Its channel is
// said to be at a node there, its phase not determined, while the mode stays significant;
// over 60 realisations the node is called significant no more often than the level allows.
TEST(Channels, AChannelAtANodeHasNoPhase) {
    const Chain chain =
        chain_of({1.0, 1.0, 1.0}, {1600.0, 1600.0, 1600.0, 1600.0}, Eigen::Vector3d(1, 0, 0));
    Eigen::MatrixXd sensors = Eigen::MatrixXd::Identity(3, 3);
    const Eigen::MatrixXd shapes = readings(chain, sensors);
    const int node_mode = 1;  // the modes ascend: (1, sqrt 2, 1), (1, 0, -1), (1, -sqrt 2, 1)
    ASSERT_LT(std::abs(shapes(1, node_mode)), 1e-12);
    std::mt19937_64 rng(8);
    int node_called = 0;
    for (int realisation = 0; realisation < 60; ++realisation) {
        const JointRun run = fit_channels(chain_record(chain, shapes, rng), chain);
        ASSERT_TRUE(run.ok) << run.error;
        const SharedMode& mode = run.result.modes.modes[node_mode];
        EXPECT_TRUE(mode.significant);
        for (int c = 0; c < 3; ++c) {
            const ShapeEntry& e = mode.shape[static_cast<std::size_t>(c)];
            if (c == 1) {
                node_called += e.significant ? 1 : 0;
                EXPECT_EQ(e.phase_determined, e.significant);
                EXPECT_FALSE(is_significant(run.result.channels[1].components[node_mode]) !=
                             e.significant);
            } else {
                EXPECT_TRUE(e.significant && e.phase_determined) << c;
            }
        }
    }
    EXPECT_LE(node_called, 3);
}

// The reference channel at a node of the second mode (the middle mass first), the search's
// start there off by 0.6 Hz in its band: the band scan in all channels together moves it to the
// mode, says so, and the mode's shape is said to be relative to a channel that barely moves.
TEST(Channels, TheBandScanOfAllChannelsFindsAModeTheReferenceMisses) {
    const Chain chain =
        chain_of({1.0, 1.0, 1.0}, {1600.0, 1600.0, 1600.0, 1600.0}, Eigen::Vector3d(1, 0, 0));
    Eigen::MatrixXd sensors(3, 3);
    sensors << 0, 1, 0, 1, 0, 0, 0, 0, 1;
    std::mt19937_64 rng(21);
    const std::vector<Channel> channels = chain_record(chain, readings(chain, sensors), rng);
    std::vector<ChannelPoints> points;
    points.reserve(channels.size());
    for (const Channel& c : channels) points.push_back({c.times, c.values});
    std::vector<Component> start;
    std::vector<Band> bands;
    for (int j = 0; j < 3; ++j) {
        const double hz = chain.damped[j] / two_pi;
        start.push_back({5.0, two_pi * (j == 1 ? hz + 0.95 : hz), 0.0});
        bands.push_back({hz, 1.0});
    }
    RefineOptions options;
    options.decay = true;
    WorkerPool pool(2);
    const Result<ChannelsResult> result =
        refine_channels(points, search_start(start), bands, options, pool);
    ASSERT_TRUE(result) << result.error();
    const SharedMode& mode = result->modes.modes[1];
    EXPECT_LE(std::abs(mode.freq_hz - chain.damped[1] / two_pi), 4.0 * mode.freq_hz_sd);
    EXPECT_TRUE(mode.significant);
    EXPECT_NE(joined_notes(result->channels[1].components[1])
                  .find("moved to the band's best peak "
                        "in all channels"),
              std::string::npos)
        << joined_notes(result->channels[1].components[1]);
    std::string notes;
    for (const std::string& note : mode.notes) notes += note;
    EXPECT_NE(notes.find("relative to a channel that barely moves"), std::string::npos) << notes;
}

// Channels of noise alone: a mode in them is called significant no more often than the level
// allows over the frequencies searched; a weak line in every channel, below what one channel
// alone can show, is found in all of them together.
TEST(Channels, SignificanceOverAllChannels) {
    std::mt19937_64 rng(12);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const int n = 400, channels = 4;
    const std::vector<double> times = grid(0.0, 100.0, n, 0.0, rng);
    auto run_on = [&](double amp) {
        std::vector<std::vector<double>> values(channels);
        std::vector<ChannelPoints> points;
        for (int c = 0; c < channels; ++c) {
            for (double t : times)
                values[static_cast<std::size_t>(c)].push_back(
                    amp * std::sin(two_pi * 10.0 * t - 0.5 * c) + gauss(rng));
            points.push_back({times, values[static_cast<std::size_t>(c)]});
        }
        const std::vector<Component> start = {{0.1, two_pi * 10.0, 0.0}};
        const std::vector<Band> bands = {{10.0, 2.0}};
        WorkerPool pool(2);
        Result<ChannelsResult> result =
            refine_channels(points, search_start(start), bands, {}, pool);
        EXPECT_TRUE(result) << result.error();
        return result ? *std::move(result) : ChannelsResult{};
    };
    int false_alarms = 0;
    for (int i = 0; i < 100; ++i) false_alarms += run_on(0.0).modes.modes[0].significant ? 1 : 0;
    EXPECT_LE(false_alarms, 3);
    // Amplitude 0.25 on noise 1 in 400 points: chi^2 near 12.5 in a channel, too little for
    // a line over the frequencies searched, and near 50 in the four.
    int found = 0, alone = 0;
    for (int i = 0; i < 20; ++i) {
        const ChannelsResult r = run_on(0.25);
        found += r.modes.modes[0].significant ? 1 : 0;
        std::vector<double> single(times.size());
        for (std::size_t p = 0; p < times.size(); ++p)
            single[p] = 0.25 * std::sin(two_pi * 10.0 * times[p]) + gauss(rng);
        WorkerPool pool(2);
        const std::vector<Component> start = {{0.1, two_pi * 10.0, 0.0}};
        const Result<RefineResult> one =
            refine_record(times, single, search_start(start), {}, {}, pool);
        ASSERT_TRUE(one) << one.error();
        alone += is_significant(one->components[0]) ? 1 : 0;
    }
    EXPECT_GE(found, 16);
    EXPECT_LE(alone, 8);
}

// Proposals from all channels together: on four channels of noise alone none is proposed more
// often than the level allows; a line of amplitude 0.25 in noise 1 in each channel (its own
// phase in each), which one channel alone rarely shows, is proposed within 1/T of its frequency.
TEST(Channels, ProposesTheLinesOfAllChannelsTogether) {
    std::mt19937_64 rng(31);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const int n = 400, count = 4;
    const std::vector<double> times = grid(0.0, 100.0, n, 0.0, rng);
    ExtractOptions options;
    options.automatic = true;
    options.count = 10;
    WorkerPool pool(2);
    auto record_of = [&](double amp, std::vector<std::vector<double>>& values) {
        values.assign(count, {});
        std::vector<ChannelPoints> points;
        for (int c = 0; c < count; ++c) {
            auto& v = values[static_cast<std::size_t>(c)];
            for (double t : times) v.push_back(amp * std::sin(two_pi * 17.3 * t - c) + gauss(rng));
            points.push_back({times, v});
        }
        return points;
    };
    int false_alarms = 0;
    for (int i = 0; i < 50; ++i) {
        std::vector<std::vector<double>> values;
        false_alarms +=
            extract_channel_lines(record_of(0.0, values), options, pool).value().empty() ? 0 : 1;
    }
    EXPECT_LE(false_alarms, 2);
    int found = 0, alone = 0;
    for (int i = 0; i < 20; ++i) {
        std::vector<std::vector<double>> values;
        const std::vector<ExtractedLine> lines =
            extract_channel_lines(record_of(0.25, values), options, pool).value();
        found += lines.size() == 1 && std::abs(lines[0].band.centre - 17.3) < 0.25 ? 1 : 0;
        alone += extract_lines(times, values[0], options, pool).value().empty() ? 0 : 1;
    }
    EXPECT_GE(found, 16);
    EXPECT_LE(alone, 8);
}

// The joint fit refuses what it cannot fit, naming the channel.
TEST(Channels, RefusesTooFewChannelsOrPoints) {
    const std::vector<double> t = {0.0, 1.0, 2.0}, y = {0.0, 1.0, 0.0};
    const std::vector<double> flat = {0.0, 0.0, 0.0};
    const std::vector<Component> start = {{1.0, 1.0, 0.0}};
    struct Case {
        std::vector<ChannelPoints> points;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{t, y}}, "at least two"},
        {{{t, y}, {std::span<const double>(t).first(1), std::span<const double>(y).first(1)}},
         "channel 2: the signal needs at least 2 points"},
        {{{t, y}, {flat, y}}, "channel 2: the signal needs at least 2 points at increasing"},
        {{{t, y}, {t, y}}, "points cannot determine"},
    };
    for (const Case& c : cases) {
        WorkerPool pool(1);
        const Result<ChannelsResult> result =
            refine_channels(c.points, search_start(start), {}, {}, pool);
        EXPECT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
}

// Which channels cannot share the reference's clock: another unit (milliseconds, minutes) or
// another stretch of time; a short channel within the reference's span at its rate, a channel
// at a quarter of the rate, and one a little longer all can.
TEST(Channels, TellsChannelsOfAnotherClock) {
    auto even = [](double start, double step, int n) {
        std::vector<double> t;
        t.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) t.push_back(start + i * step);
        return t;
    };
    const std::vector<double> reference = even(0.0, 0.01, 3000);  // 30 s at 100 Hz
    struct Case {
        const char* name;
        std::vector<double> times;
        std::size_t off;  // 2: the channel is off the clock, 0: it is on it
    } cases[] = {
        {"the same times", reference, 0},
        {"the first 1.2 s", even(0.0, 0.01, 121), 0},
        {"1.2 s in the middle", even(14.0, 0.01, 121), 0},
        {"a quarter of the rate", even(0.0, 0.04, 750), 0},
        {"a little longer", even(-1.0, 0.01, 3300), 0},
        {"in milliseconds", even(0.0, 10.0, 3000), 2},
        {"in minutes", even(0.0, 0.01 / 60.0, 3000), 2},
        {"another stretch of time", even(100.0, 0.01, 3000), 2},
        {"half an overlap too little", even(20.0, 0.01, 3000), 2},
    };
    const std::vector<double> values(3300, 0.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ChannelPoints> points = {
            {reference, std::span<const double>(values).first(reference.size())},
            {c.times, std::span<const double>(values).first(c.times.size())}};
        EXPECT_EQ(channel_off_the_clock(points), c.off);
    }
}

}  // namespace
}  // namespace wavetrak
