// Tracking: windows over a record, each refined from the last, against signals whose lines move
// in known ways; the reader that takes a long record a stretch at a time.
#include "track/track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/point_stream.h"
#include "formats/track_csv.h"
#include "identify/adequacy.h"
#include "refine/notes.h"
#include "signals.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::TempDir;

// A record made of a phase that the test integrates itself: y = sum amp_k(t) sin(phase_k(t)).
struct Line {
    std::function<double(double)> hz;   // instantaneous frequency
    std::function<double(double)> amp;  // amplitude at t
};

struct Record {
    std::vector<double> times, values;
};

// Samples at `rate` over `seconds`; each line's phase the integral of its frequency (by the
// trapezoid rule on a grid 16 times finer), Gaussian noise of deviation `noise`.
Record make_record(const std::vector<Line>& lines, double rate, double seconds, double noise,
                   unsigned seed) {
    Record r;
    const auto n = static_cast<std::size_t>(std::lround(rate * seconds));
    r.times.reserve(n);
    r.values.reserve(n);
    std::vector<double> phase(lines.size(), 0.0);
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    const int fine = 16;
    const double h = 1.0 / (rate * fine);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        double y = gauss(engine);
        for (std::size_t k = 0; k < lines.size(); ++k) y += lines[k].amp(t) * std::sin(phase[k]);
        r.times.push_back(t);
        r.values.push_back(y);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            for (int j = 0; j < fine; ++j) {
                const double a = t + j * h;
                phase[k] += two_pi * 0.5 * h * (lines[k].hz(a) + lines[k].hz(a + h));
            }
        }
    }
    return r;
}

// Every window of the record's track from `start`.
std::vector<TrackWindow> track_from(const Record& r, const TrackStart& start,
                                    const TrackOptions& options) {
    WorkerPool pool(2);
    std::vector<TrackWindow> windows;
    windows.reserve(256);
    const Status done =
        track(r.times, r.values, start, options, pool, [&](const TrackWindow& w) -> Status {
            windows.push_back(w);
            return {};
        });
    EXPECT_TRUE(done) << done.error();
    return windows;
}

// The same from each band's best peak in the first window.
std::vector<TrackWindow> track_all(const Record& r, const std::vector<Band>& bands,
                                   const TrackOptions& options) {
    TrackStart start;
    start.bands = bands;
    start.components.assign(bands.size(), StartComponent{});
    start.source = "bands";
    return track_from(r, start, options);
}

// Significant as the programs say it: in the fit, and no note that it is not.
bool is_significant_in(const RefinedComponent& c) { return c.in_fit && is_significant(c); }

bool has_note(const RefinedComponent& c, const std::string& part) {
    for (const std::string& note : c.notes)
        if (note.find(part) != std::string::npos) return true;
    return false;
}

// The truth's frequency at each window's middle against the fitted one, in deviations: a
// steady line fitted to a linear chirp over a window symmetric about t_mid has the chirp's
// frequency there.
TEST(Track, FollowsALinearChirpWithHonestDeviations) {
    TrackOptions options;
    options.window = 2.0;
    options.step = 2.0;
    int within = 0, count = 0;
    double sum_squares = 0.0;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const auto hz = [](double t) { return 20.0 + 0.025 * t; };
        const Record r = make_record({{hz, [](double) { return 1.0; }}}, 200.0, 80.0, 1.0, seed);
        const std::vector<TrackWindow> windows = track_all(r, {{21.0, 2.0}}, options);
        ASSERT_EQ(windows.size(), 40u);
        for (const TrackWindow& w : windows) {
            const RefinedComponent& c = w.fit.components[0];
            const double z = (c.freq_hz - hz(w.t_mid)) / c.freq_hz_sd;
            within += std::abs(z) <= 3.0;
            sum_squares += z * z;
            ++count;
            EXPECT_DOUBLE_EQ(w.fit.epoch, w.t_mid);
        }
    }
    EXPECT_GE(within, 0.9 * count);
    const double spread = std::sqrt(sum_squares / count);
    EXPECT_GT(spread, 0.7);
    EXPECT_LT(spread, 1.3);
}

// A linear chirp's exact truth: y = amp sin(2 pi (f0 t + c t^2 / 2)) (1 + g (t - t0)), so at a
// window's middle the frequency f0 + c t, the rate c, the amplitude and its rate, and the phase
// of amp sin(2 pi f (t - t_mid) - phase): minus the chirp's phase there.
struct Chirp {
    double f0 = 20.0, c = 0.0, amp = 1.0, g = 0.0, t0 = 0.0;
    double hz(double t) const { return f0 + c * t; }
    double amplitude(double t) const { return amp * (1.0 + g * (t - t0)); }
    double phase(double t) const {
        return std::remainder(-two_pi * (f0 * t + 0.5 * c * t * t), two_pi);
    }
};

Record chirp_record(const Chirp& chirp, double rate, double seconds, double noise, unsigned seed) {
    Record r;
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    for (int i = 0; i < static_cast<int>(std::lround(rate * seconds)); ++i) {
        const double t = i / rate;
        r.times.push_back(t);
        r.values.push_back(chirp.amplitude(t) * std::sin(-chirp.phase(t)) + gauss(engine));
    }
    return r;
}

// With a sweep each window's frequency, rate, amplitude, amplitude rate and phase lie within
// their deviations of the truth at its middle, error over deviation of rms 0.8 to 1.25, from a
// S/N of 0.5 a point to 100 and a sweep of r W^2 from 0.02 to 0.5, and the line is significant
// in nearly every window; the phase is not biased.
TEST(Track, FitsTheSweepOfAChirpWithHonestDeviationsAtAnySignalToNoise) {
    struct Case {
        double noise, r_w2;
    };
    const Case cases[] = {{2.0, 0.02},  {2.0, 0.5},   {0.3, 0.1},
                          {0.01, 0.02}, {0.01, 0.25}, {0.01, 0.5}};
    TrackOptions options;
    options.window = 2.0;
    options.step = 2.0;
    options.sweep = true;
    for (const Case& k : cases) {
        const Chirp chirp{20.0, k.r_w2 / (options.window * options.window), 1.0, 0.004, 30.0};
        double squares[5] = {}, phase_bias = 0.0;
        int count = 0, significant = 0;
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const Record r = chirp_record(chirp, 1000.0, 60.0, k.noise, seed);
            TrackStart start;
            start.components = {{{1.0, two_pi * chirp.f0, 0.0}}};
            for (const TrackWindow& w : track_from(r, start, options)) {
                const RefinedComponent& c = w.fit.components[0];
                const SweepRates& rates = w.rates[0];
                const double z[5] = {
                    (c.freq_hz - chirp.hz(w.t_mid)) / c.freq_hz_sd,
                    (rates.freq_rate - chirp.c) / rates.freq_rate_sd,
                    (c.amp - chirp.amplitude(w.t_mid)) / c.amp_sd,
                    (rates.amp_rate - chirp.amp * chirp.g) / rates.amp_rate_sd,
                    std::remainder(c.phase - chirp.phase(w.t_mid), two_pi) / c.phase_sd};
                for (int j = 0; j < 5; ++j) squares[j] += z[j] * z[j];
                phase_bias += z[4];
                significant += is_significant_in(c);
                ++count;
            }
        }
        for (int j = 0; j < 5; ++j) {
            const double rms = std::sqrt(squares[j] / count);
            EXPECT_GT(rms, 0.8) << "noise " << k.noise << ", r W^2 " << k.r_w2 << ", value " << j;
            EXPECT_LT(rms, 1.25) << "noise " << k.noise << ", r W^2 " << k.r_w2 << ", value " << j;
        }
        EXPECT_LT(std::abs(phase_bias / count), 3.0 / std::sqrt(count)) << k.noise << " " << k.r_w2;
        EXPECT_GE(significant, 0.9 * count) << "noise " << k.noise << ", r W^2 " << k.r_w2;
    }
}

// Without a sweep, a strong chirp (r W^2 = 0.25 at a S/N of 100 a point) is still a significant
// line in every window, each noted how well the steady model holds and that the frequency
// drifts, pointing to the sweep; never a second line.
TEST(Track, CallsAStrongChirpSignificantAndNamesTheDrift) {
    const Chirp chirp{20.0, 0.0625};
    const Record r = chirp_record(chirp, 200.0, 20.0, 0.01, 3);
    TrackOptions options;
    options.window = 2.0;
    options.step = 2.0;
    const std::vector<TrackWindow> windows = track_all(r, {{20.6, 1.0}}, options);
    ASSERT_EQ(windows.size(), 10u);
    for (const TrackWindow& w : windows) {
        const RefinedComponent& c = w.fit.components[0];
        EXPECT_TRUE(is_significant_in(c)) << w.t_mid;
        EXPECT_TRUE(has_note(c, "the model holds to")) << w.t_mid;
        EXPECT_TRUE(has_note(c, "its frequency drifts")) << w.t_mid << ": " << joined_notes(c);
        EXPECT_TRUE(has_note(c, "with --sweep")) << w.t_mid;
        EXPECT_FALSE(has_note(c, "a second line")) << w.t_mid;
        EXPECT_GT(c.adequacy, 0.0);
        EXPECT_LT(c.adequacy, comparable_misfit);
    }
}

// A shaft running up from 10 to 50 Hz in 40 s, its orders 1, 2 and 4 (order 2 crossing a
// steady resonance at 35 Hz at t = 12.5, order 1 at t = 25), tracked with sweeps from the
// truth at t = 0: each line keeps its own identity through the crossings. No window more than
// 10 deviations from its own line is significant, and away from the crossings (1/W and more
// from another line) the error over deviation of each line's frequency has an rms of 0.7 to
// 1.5. Free lines, then the orders tied to the shaft's frequency.
TEST(Track, KeepsEachLineThroughCrossingsInARunUp) {
    const auto shaft = [](double t) { return 10.0 + t * t / 40.0; };
    const double orders[] = {1.0, 2.0, 4.0};
    const double amps[] = {1.0, 0.6, 0.4};
    std::vector<Line> lines;
    for (int j = 0; j < 3; ++j) {
        const double order = orders[j], amp = amps[j];
        lines.push_back({[=](double t) { return order * shaft(t); }, [=](double) { return amp; }});
    }
    lines.push_back({[](double) { return 35.0; }, [](double) { return 0.8; }});
    const Record r = make_record(lines, 1000.0, 40.0, 0.3, 5);
    for (const int tied : {0, 4}) {
        TrackOptions options;
        options.window = 0.5;
        options.step = 0.5;
        options.sweep = true;
        options.refine.harmonics = tied;
        TrackStart start;
        for (int j = 0; j < 3; ++j)
            start.components.push_back({{amps[j], two_pi * orders[j] * 10.0, 0.0}});
        start.components.push_back({{0.8, two_pi * 35.0, 0.0}});
        const std::vector<TrackWindow> windows = track_from(r, start, options);
        // Component k's line: the order's, or the resonance.
        const auto truth = [&](std::size_t k, double t) {
            if (tied == 0) return k < 3 ? orders[k] * shaft(t) : 35.0;
            return k < 4 ? (k + 1.0) * shaft(t) : 35.0;
        };
        double squares = 0.0;
        int count = 0, wrong = 0;
        for (const TrackWindow& w : windows) {
            for (std::size_t k = 0; k < w.fit.components.size(); ++k) {
                const RefinedComponent& c = w.fit.components[k];
                if (tied != 0 && k == 2) continue;  // order 3 is not in the record
                const double z = (c.freq_hz - truth(k, w.t_mid)) / c.freq_hz_sd;
                if (is_significant_in(c) && std::abs(z) > 10.0) {
                    ++wrong;
                    ADD_FAILURE() << "tied " << tied << " at " << w.t_mid << ", component " << k + 1
                                  << ": " << c.freq_hz << " Hz, " << z << " deviations";
                }
                bool apart = true;
                for (std::size_t j = 0; j < w.fit.components.size(); ++j)
                    apart = apart && (j == k || (tied != 0 && j == 2) ||
                                      std::abs(truth(j, w.t_mid) - truth(k, w.t_mid)) >
                                          1.0 / options.window);
                if (!apart || !std::isfinite(z)) continue;
                squares += z * z;
                ++count;
            }
        }
        EXPECT_EQ(wrong, 0) << "tied " << tied;
        const double rms = std::sqrt(squares / count);
        EXPECT_GT(rms, 0.7) << "tied " << tied;
        EXPECT_LT(rms, 1.5) << "tied " << tied;
    }
}

// A machine running up: the shaft from 20 to 30 Hz, its first two orders each in a band.
TEST(Track, FollowsTheOrdersOfARunUp) {
    const auto shaft = [](double t) { return 20.0 + 10.0 * t / 30.0; };
    const Record r =
        make_record({{shaft, [](double) { return 1.0; }},
                     {[&](double t) { return 2.0 * shaft(t); }, [](double) { return 0.4; }}},
                    500.0, 30.0, 0.5, 7);
    TrackOptions options;
    options.window = 1.0;
    options.step = 0.5;
    const std::vector<TrackWindow> windows = track_all(r, {{25.0, 6.0}, {50.0, 12.0}}, options);
    ASSERT_EQ(windows.size(), 59u);
    int within = 0;
    for (const TrackWindow& w : windows) {
        for (int order = 1; order <= 2; ++order) {
            const RefinedComponent& c = w.fit.components[order - 1];
            within += std::abs(c.freq_hz - order * shaft(w.t_mid)) <= 3.0 * c.freq_hz_sd;
        }
    }
    EXPECT_GE(within, 0.9 * 2 * 59);
}

// An amplitude that halves at t = 20: windows wholly after it see the half; the window across
// it keeps the line significant and says how far the steady model is off there (a third of the
// line's amplitude: 0.25 of 0.75) and that the amplitude varies.
TEST(Track, SeesAnAmplitudeHalveAndSaysHowWellTheWindowAcrossItHolds) {
    const Record r =
        make_record({{[](double) { return 12.0; }, [](double t) { return t < 20.0 ? 1.0 : 0.5; }}},
                    400.0, 40.0, 0.1, 3);
    TrackOptions options;
    options.window = 2.0;
    options.step = 1.0;
    const std::vector<TrackWindow> windows = track_all(r, {{12.0, 1.0}}, options);
    int across = 0, across_noted = 0;
    for (const TrackWindow& w : windows) {
        const RefinedComponent& c = w.fit.components[0];
        if (w.t_end <= 20.0 || w.t_start >= 20.0) {
            const double truth = w.t_end <= 20.0 ? 1.0 : 0.5;
            EXPECT_NEAR(c.amp, truth, 4.0 * c.amp_sd) << "window from " << w.t_start;
            EXPECT_FALSE(has_note(c, "does not hold")) << "window from " << w.t_start;
        } else {
            ++across;
            across_noted += has_note(c, "its amplitude varies") && is_significant_in(c);
            EXPECT_NEAR(c.adequacy, 1.0 / 3.0, 0.1);
        }
    }
    EXPECT_EQ(across, 1);
    EXPECT_EQ(across_noted, across);
}

// A structure struck every 4 s, its mode moving from 10 to 10.9 Hz over ten blows, each ringing
// down at 1.5/s: windows on the blows, with decays, give each blow's frequency and the decay.
TEST(Track, FollowsADampedModeThatMovesBetweenBlows) {
    const double period = 4.0, decay = 1.5;
    const auto blow_hz = [&](double t) { return 10.0 + 0.1 * std::floor(t / period); };
    Record r;
    const double rate = 200.0;
    std::mt19937_64 engine(5);
    std::normal_distribution<double> gauss(0.0, 0.02);
    for (int i = 0; i < 10 * 800; ++i) {
        const double t = i / rate, since = std::fmod(t, period);
        r.times.push_back(t);
        r.values.push_back(std::exp(-decay * since) * std::sin(two_pi * blow_hz(t) * since + 0.3) +
                           gauss(engine));
    }
    TrackOptions options;
    options.window = period;
    options.step = period;
    options.refine.decay = true;
    const std::vector<TrackWindow> windows = track_all(r, {{10.5, 1.0}}, options);
    ASSERT_EQ(windows.size(), 10u);
    for (const TrackWindow& w : windows) {
        const RefinedComponent& c = w.fit.components[0];
        EXPECT_NEAR(c.freq_hz, blow_hz(w.t_start), 4.0 * c.freq_hz_sd) << w.t_start;
        EXPECT_NEAR(c.decay, decay, 4.0 * c.decay_sd) << w.t_start;
        EXPECT_LT(c.freq_hz_sd, 0.01);
    }
}

// Blows at uneven times, each ringing down at 1.5/s at a frequency of its own: windows every
// second that hold a new blow after their first stretch say so and call nothing significant
// there (and no other window is so noted); with windows at impulses, one window starts at each
// blow, within a sample of it, and gives that blow's frequency and the decay.
TEST(Track, SeesNewRingDownsAndStartsWindowsAtThem) {
    const std::vector<double> blows = {0.0, 3.3, 7.1, 10.2, 14.0, 17.9, 21.5, 25.0};
    const double decay = 1.5, rate = 200.0, end = 28.0;
    const auto last_blow = [&](double t) {
        return static_cast<std::size_t>(std::upper_bound(blows.begin(), blows.end(), t) -
                                        blows.begin() - 1);
    };
    const auto blow_hz = [](std::size_t b) { return 10.0 + 0.2 * static_cast<double>(b); };
    Record r;
    std::mt19937_64 engine(11);
    std::normal_distribution<double> gauss(0.0, 0.02);
    for (int i = 0; i < static_cast<int>(end * rate); ++i) {
        const double t = i / rate;
        const std::size_t b = last_blow(t);
        const double since = t - blows[b];
        r.times.push_back(t);
        r.values.push_back(std::exp(-decay * since) * std::sin(two_pi * blow_hz(b) * since) +
                           gauss(engine));
    }
    TrackOptions options;
    options.window = 2.0;
    options.step = 1.0;
    options.refine.decay = true;
    for (const TrackWindow& w : track_all(r, {{11.0, 1.5}}, options)) {
        // Two periods of the line at least: the stretch a new blow must lie beyond.
        const double block = std::max(options.window / 16.0, 2.0 / 9.0);
        bool holds_blow = false;
        for (double b : blows) holds_blow = holds_blow || (b >= w.t_start + block && b < w.t_end);
        const bool noted = has_note(w.fit.components[0], "a new ring-down starts");
        if (holds_blow) {
            EXPECT_TRUE(noted) << w.t_start;
            EXPECT_FALSE(is_significant_in(w.fit.components[0])) << w.t_start;
        }
        bool near_blow = false;
        for (double b : blows) near_blow = near_blow || (b > w.t_start && b < w.t_end);
        if (!near_blow) {
            EXPECT_FALSE(noted) << w.t_start;
        }
    }
    options.at_impulses = true;
    const std::vector<TrackWindow> windows = track_all(r, {{11.0, 1.5}}, options);
    ASSERT_EQ(windows.size(), blows.size());
    for (std::size_t b = 0; b < blows.size(); ++b) {
        const RefinedComponent& c = windows[b].fit.components[0];
        EXPECT_NEAR(windows[b].t_start, blows[b], 1.01 / rate);
        EXPECT_NEAR(c.freq_hz, blow_hz(b), 4.0 * c.freq_hz_sd) << b;
        EXPECT_NEAR(c.decay, decay, 4.0 * c.decay_sd) << b;
        EXPECT_TRUE(is_significant_in(c)) << b << ": " << joined_notes(c);
    }
}

// Two channels of one test: a mode whose shape stays and one whose second channel turns from
// moving with the first to moving against it. Each window's MAC against the first window's
// shape follows (1 + r0 r)^2 / ((1 + r0^2) (1 + r^2)) for the turning ratio r (r0 the first
// window's), and stays 1 for the other.
TEST(Track, FollowsTheShapesOfModesInTwoChannels) {
    const double seconds = 40.0, rate = 200.0;
    const auto ratio = [&](double t) { return 1.0 - 2.0 * t / seconds; };
    std::vector<Record> records(2);
    std::mt19937_64 engine(13);
    std::normal_distribution<double> gauss(0.0, 0.05);
    for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
        const double t = i / rate;
        const double one = std::sin(two_pi * 12.0 * t + 0.4), two = std::sin(two_pi * 30.0 * t);
        records[0].times.push_back(t);
        records[0].values.push_back(one + 0.8 * two + gauss(engine));
        records[1].times.push_back(t);
        records[1].values.push_back(0.5 * one + 0.8 * ratio(t) * two + gauss(engine));
    }
    std::vector<std::size_t> next(2, 0);
    std::vector<PointSupply> supplies;
    for (std::size_t c = 0; c < 2; ++c) {
        supplies.emplace_back([&, c](std::vector<double>& t, std::vector<double>& y,
                                     std::size_t most) -> Result<std::size_t> {
            const std::size_t count = std::min(most, records[c].times.size() - next[c]);
            for (std::size_t i = next[c]; i < next[c] + count; ++i) {
                t.push_back(records[c].times[i]);
                y.push_back(records[c].values[i]);
            }
            next[c] += count;
            return count;
        });
    }
    TrackStart start;
    start.bands = {{12.0, 1.0}, {30.0, 1.0}};
    start.components.assign(2, StartComponent{});
    start.source = "bands";
    TrackOptions options;
    options.window = 2.0;
    options.step = 2.0;
    WorkerPool pool(2);
    int windows = 0;
    const Status done = track(supplies, start, options, pool, [&](const TrackWindow& w) -> Status {
        ++windows;
        const double r = ratio(w.t_mid), r0 = ratio(0.5 * options.window);
        EXPECT_NEAR(w.mac[0], 1.0, 1e-3) << w.t_start;
        EXPECT_NEAR(w.mac[1], (1 + r0 * r) * (1 + r0 * r) / ((1 + r0 * r0) * (1 + r * r)), 0.01)
            << w.t_start;
        const RefinedComponent& steady = w.channels.channels[1].components[0];
        EXPECT_NEAR(steady.amp, 0.5, 4.0 * steady.amp_sd) << w.t_start;
        EXPECT_NEAR(w.fit.components[1].freq_hz, 30.0, 4.0 * w.fit.components[1].freq_hz_sd);
        return {};
    });
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(windows, 20);
}

// A line that fades out for a while and comes back: the windows without it do not call it
// significant, and once it is back the component finds it again (started at its band's best
// peak where the fit had let it go) at its frequency.
TEST(Track, FindsALineAgainAfterItFadedOut) {
    const auto present = [](double t) { return t < 10.0 || t >= 20.0; };
    const Record r = make_record(
        {{[](double) { return 15.0; }, [&](double t) { return present(t) ? 1.0 : 0.0; }},
         {[](double) { return 31.0; }, [](double) { return 0.5; }}},
        200.0, 30.0, 0.3, 17);
    TrackOptions options;
    options.window = 2.0;
    options.step = 2.0;
    const std::vector<TrackWindow> windows = track_all(r, {{15.0, 1.5}, {31.0, 1.0}}, options);
    ASSERT_EQ(windows.size(), 15u);
    for (const TrackWindow& w : windows) {
        const RefinedComponent& c = w.fit.components[0];
        if (present(w.t_start)) {
            EXPECT_TRUE(is_significant_in(c)) << w.t_start;
            EXPECT_NEAR(c.freq_hz, 15.0, 4.0 * c.freq_hz_sd) << w.t_start;
        } else {
            EXPECT_FALSE(is_significant_in(c)) << w.t_start;
        }
        const RefinedComponent& steady = w.fit.components[1];
        EXPECT_NEAR(steady.freq_hz, 31.0, 4.0 * steady.freq_hz_sd) << w.t_start;
    }
}

TEST(Track, RefusesARecordShorterThanAWindowAndBadSettings) {
    const Record r =
        make_record({{[](double) { return 5.0; }, [](double) { return 1.0; }}}, 100.0, 3.0, 0.1, 1);
    TrackStart start;
    start.components = {StartComponent{}};
    start.bands = {{5.0, 1.0}};
    WorkerPool pool(1);
    const auto ignore = [](const TrackWindow&) -> Status { return {}; };
    struct Case {
        double window, step;
        std::vector<double> times;
        const char* says;
    };
    std::vector<double> unsorted = r.times;
    std::swap(unsorted[5], unsorted[6]);
    const Case cases[] = {{4.0, 1.0, r.times, "less than one window of 4"},
                          {0.0, 1.0, r.times, "must be positive"},
                          {1.0, -1.0, r.times, "must be positive"},
                          {1.0, 1.0, unsorted, "the times must increase"}};
    for (const Case& c : cases) {
        TrackOptions options;
        options.window = c.window;
        options.step = c.step;
        const Status done = track(c.times, r.values, start, options, pool, ignore);
        EXPECT_FALSE(done);
        EXPECT_NE(done.error().find(c.says), std::string::npos) << done.error();
    }
}

// The stream's points against the numbers written, whatever the stretch and the count asked
// for: the record crosses several stretches of the file and many reads.
TEST(PointStream, ReadsALongRecordInStretchesExactly) {
    TempDir dir;
    std::string text;
    std::vector<double> t, y;
    std::mt19937_64 engine(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const int n = 150000;
    t.reserve(n);
    y.reserve(n);
    for (int i = 0; i < n; ++i) {
        t.push_back(0.001 * i + 1e-7 * (i % 3));
        y.push_back(gauss(engine) * std::pow(10.0, i % 7 - 3));
        char line[80];
        // Pairs split over lines now and then: the format is free.
        std::snprintf(line, sizeof line, i % 1000 == 0 ? "%.17g\n   %.17g\n" : "%.17g %.17g\n",
                      t.back(), y.back());
        text += line;
    }
    dir.write("b.in", text);
    PointStream stream;
    const Status opened = stream.open(dir.path() / "b.in");
    ASSERT_TRUE(opened) << opened.error();
    std::vector<double> times, values;
    times.reserve(n);
    values.reserve(n);
    Result<std::size_t> got = std::size_t{0};
    while ((got = stream.read(times, values, 7777)) && *got > 0) {
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(times, t);
    EXPECT_EQ(values, y);
}

TEST(PointStream, SaysWhereAFileIsNotATimeHistory) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"0 1\n1 2\n2 x\n", "b.in: line 3: \"x\" is not a number"},
        {"0 1\n1 2\n2\n", "b.in: line 3: a time without its value"},
        {"0 1\n2 2\n1 3\n", "b.in: line 3: a time not after the one before"},
        {"0 1\n1 nan\n", "b.in: line 2: \"nan\" is not a number"},
        {"0 1\n1 1e300\n", "b.in: line 2: a value whose square overflows"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("b.in", c.text);
        PointStream stream;
        ASSERT_TRUE(stream.open(dir.path() / "b.in"));
        std::vector<double> times, values;
        times.reserve(8);
        values.reserve(8);
        Result<std::size_t> got = std::size_t{0};
        while ((got = stream.read(times, values, 8)) && *got > 0) {
        }
        ASSERT_FALSE(got) << c.text;
        EXPECT_NE(got.error().find(c.says), std::string::npos)
            << c.text << " gave: " << got.error();
    }
}

// A run-up read with its tachometer, as a user runs it: the shaft from 10 to 30 Hz in 20 s, its
// orders 1, 2 and 4 and a steady resonance at 35 Hz (order 2 crosses it at t = 12.5), a pulse
// a revolution in the tachometer's own folder. With --orders 4 and --sweep each window's shaft
// column is the truth within its deviation, component 1 (the shaft) agrees with it, and no
// significant line lies more than 10 deviations from its own.
TEST(TrackProgram, FollowsOrdersFromATachometer) {
    TempDir dir;
    const auto shaft = [](double t) { return 10.0 + t; };
    std::vector<Line> lines;
    for (const double order : {1.0, 2.0, 4.0}) {
        lines.push_back({[=](double t) { return order * shaft(t); },
                         [=](double) { return order == 1.0 ? 1.0 : 0.6 / (order - 1.0); }});
    }
    lines.push_back({[](double) { return 35.0; }, [](double) { return 0.8; }});
    const Record r = make_record(lines, 1000.0, 20.0, 0.3, 8);
    std::string text, pulses;
    for (std::size_t i = 0; i < r.times.size(); ++i) {
        const double t = r.times[i], turns = 10.0 * t + 0.5 * t * t;
        char line[80];
        std::snprintf(line, sizeof line, "%.6f %.9f\n", t, r.values[i]);
        text += line;
        std::snprintf(line, sizeof line, "%.6f %d\n", t, turns - std::floor(turns) < 0.1 ? 5 : 0);
        pulses += line;
    }
    dir.write("b.in", text);
    std::filesystem::create_directory(dir.path() / "tach");
    dir.write("tach/b.in", pulses);
    dir.write("wavetrak.in", "300\n2\n10.2 1\n35 1\n");
    const testing::ProgramResult result = testing::run_command(
        dir, testing::tool("b_wavetrak-track") +
                 " --window 0.5 --step 0.5 --orders 4 --sweep --reference tach .");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("shaft (tach): 10."), std::string::npos) << result.out;
    std::istringstream csv(dir.read("track.csv"));
    const Result<TrackTable> table = read_track_csv(csv, "track.csv");
    ASSERT_TRUE(table) << table.error();
    int first = 0, agree = 0;
    double shaft_squares = 0.0;
    for (const TrackRow& row : table->rows) {
        const double truth = row.component <= 4 ? row.component * shaft(row.t_mid) : 35.0;
        const RefinedComponent& c = row.fit;
        if (row.component == 1) {
            const double z = (row.shaft - shaft(row.t_mid)) / row.shaft_sd;
            EXPECT_LT(std::abs(z), 6.0) << row.t_mid;
            shaft_squares += z * z;
            ++first;
            agree += std::abs(c.freq_hz - truth) <= 4.0 * c.freq_hz_sd;
        }
        // As track.csv says it: significant unless a note says otherwise. A line held on its
        // track beside another has no frequency of its own there to judge.
        const bool significant = c.in_fit && !has_note(c, "not significant") &&
                                 !has_note(c, "not converged") && !has_note(c, "unrated");
        if (row.component == 3 || !significant || has_note(c, "held where its track goes"))
            continue;
        EXPECT_LT(std::abs(c.freq_hz - truth), 10.0 * c.freq_hz_sd)
            << "component " << row.component << " at " << row.t_mid;
    }
    EXPECT_EQ(first, 40);
    EXPECT_LT(std::sqrt(shaft_squares / first), 1.5);
    EXPECT_GE(agree, 36);
}

// The program as a user runs it: a record with two drifting tones and wavetrak.in's bands,
// then with b_wavetrak's b.out, then proposed; what it refuses, with the status and the words.
TEST(TrackProgram, WritesTheTrackFromEachStartAndRefusesWhatItCannotUse) {
    TempDir dir;
    const Record r =
        make_record({{[](double t) { return 20.0 + 0.01 * t; }, [](double) { return 1.0; }},
                     {[](double) { return 41.0; }, [](double) { return 0.5; }}},
                    200.0, 20.0, 0.3, 9);
    std::string text;
    for (std::size_t i = 0; i < r.times.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%.6f %.9f\n", r.times[i], r.values[i]);
        text += line;
    }
    dir.write("b.in", text);
    dir.write("a.in", text);
    dir.write("wavetrak.in", "300\n2\n20.1 1\n41 1\n");
    const std::string track = testing::tool("b_wavetrak-track");
    struct Run {
        std::string args;
        const char* prints;
    };
    const Run runs[] = {{"--window 4 --step 2", "each band's best peak in the first window"},
                        {"--window 4 --step 2 --propose auto", "the lines proposed"}};
    for (const Run& run : runs) {
        const testing::ProgramResult result = testing::run_command(dir, track + " " + run.args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(run.prints), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("9 windows of 4 s every 2"), std::string::npos) << result.out;
        const std::string csv = dir.read("track.csv");
        EXPECT_EQ(csv.rfind("# b_wavetrak-track", 0), 0u);
        EXPECT_NE(csv.find("phases (rad) at each window's middle"), std::string::npos);
        EXPECT_NE(csv.find("\nt_start,t_end,t_mid,component,freq,freq_sd,amp,amp_sd,phase,"
                           "phase_sd,snr,fap,adequacy,notes\n"),
                  std::string::npos);
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2 + 9 * 2) << csv;
    }
    // The same track on one CPU as on all of them.
    const std::string on_all = dir.read("track.csv");
    const testing::ProgramResult one_cpu =
        testing::run_command(dir, "taskset -c 0 " + track + " --window 4 --step 2 --propose auto");
    if (one_cpu.status == 0) {
        EXPECT_EQ(dir.read("track.csv"), on_all);
    }
    // With a sweep each row has its line's rates: the first line's frequency rises 0.01 Hz/s.
    const testing::ProgramResult swept =
        testing::run_command(dir, track + " --window 4 --step 2 --sweep --propose auto");
    ASSERT_EQ(swept.status, 0) << swept.err;
    std::istringstream swept_csv(dir.read("track.csv"));
    EXPECT_NE(swept_csv.str().find(",fap,freq_rate,freq_rate_sd,amp_rate,amp_rate_sd,adequacy,"
                                   "notes\n"),
              std::string::npos);
    const Result<TrackTable> sweeps = read_track_csv(swept_csv, "track.csv");
    ASSERT_TRUE(sweeps) << sweeps.error();
    for (const TrackRow& row : sweeps->rows) {
        if (row.fit.freq_hz < 30.0) {
            EXPECT_NEAR(row.freq_rate, 0.01, 0.025) << row.t_mid;
        }
    }
    ASSERT_EQ(testing::run_program(dir).status, 0);
    testing::ProgramResult from_search = testing::run_command(dir, track + " --window 4 .");
    EXPECT_EQ(from_search.status, 0) << from_search.err;
    EXPECT_NE(from_search.out.find("from b_wavetrak's b.out"), std::string::npos);
    // The proposal's model beside the wavetrak.in it wrote starts the first window.
    ASSERT_EQ(testing::run_command(
                  dir, testing::tool("b_wavetrak-spectrum") + " --propose 2 --output wavetrak.in")
                  .status,
              0);
    ASSERT_EQ(testing::run_program(dir).status, 0);
    const testing::ProgramResult from_proposal =
        testing::run_command(dir, track + " --window 4 --step 2");
    EXPECT_EQ(from_proposal.status, 0) << from_proposal.err;
    EXPECT_NE(from_proposal.out.find("from the proposal beside wavetrak.in"), std::string::npos)
        << from_proposal.out;
    const std::string proposed_track = dir.read("track.csv");
    EXPECT_EQ(std::count(proposed_track.begin(), proposed_track.end(), '\n'), 2 + 9 * 2);

    // A second channel, the first at half its size: the modes' shapes hold, MAC 1.
    std::filesystem::create_directory(dir.path() / "ch2");
    std::string half;
    for (std::size_t i = 0; i < r.times.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%.6f %.9f\n", r.times[i], 0.5 * r.values[i]);
        half += line;
    }
    dir.write("ch2/b.in", half);
    const testing::ProgramResult both =
        testing::run_command(dir, track + " --window 4 --channels . ch2");
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("its shape's MAC against the first window's at least 1.0000"),
              std::string::npos)
        << both.out;
    EXPECT_NE(dir.read("track.csv").find(",amp_2,amp_2_sd,phase_2,phase_2_sd,mac,adequacy,notes\n"),
              std::string::npos);

    const std::string kept = dir.read("track.csv");
    struct Refusal {
        std::string args;
        int status;
        const char* says;
    };
    const Refusal refusals[] = {
        {"", 2, "--window is required"},
        {"--window 0", 2, "--window takes a length of time above 0, not 0"},
        {"--window 4 --step -1", 2, "--step takes"},
        {"--window 30", 1, "less than one window of 30"},
        {"--window 4 nowhere", 1, "nowhere"},
        {"--window 4 --channels .", 2, "--channels takes two record folders or more"},
        {"--window 4 --channels . .", 1, "given twice"},
        {"--window 4 --channels . missing", 1, "missing"},
        {"--window 4 --sweep --epoch 0", 2, "--sweep excludes --epoch"},
        {"--window 4 --sweep --channels . ch2", 2, "excludes --sweep"},
    };
    for (const Refusal& refusal : refusals) {
        const testing::ProgramResult result = testing::run_command(dir, track + " " + refusal.args);
        EXPECT_EQ(result.status, refusal.status) << refusal.args;
        EXPECT_NE(result.err.find(refusal.says), std::string::npos) << result.err;
    }
    EXPECT_EQ(dir.read("track.csv"), kept);
    std::filesystem::remove(dir.path() / "wavetrak.in");
    const testing::ProgramResult no_bands = testing::run_command(dir, track + " --window 4");
    EXPECT_EQ(no_bands.status, 1);
    EXPECT_NE(no_bands.err.find("wavetrak.in: no such file"), std::string::npos) << no_bands.err;
    EXPECT_NE(no_bands.err.find("--propose auto"), std::string::npos);
    for (const char* word : {"--help", "--version"}) {
        const testing::ProgramResult result = testing::run_command(dir, track + " " + word);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("b_wavetrak-track"), std::string::npos);
    }
}

}  // namespace
}  // namespace wavetrak
