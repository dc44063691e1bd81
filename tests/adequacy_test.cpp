#include "identify/adequacy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "identify/extract.h"
#include "pool/worker_pool.h"
#include "refine/channels_refine.h"
#include "refine/notes.h"
#include "refine/record_refine.h"
#include "spectrum/local_noise.h"

namespace wavetrak {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

struct Record {
    std::vector<double> times, values;
};

// `n` points at `rate` of signal(t) plus Gaussian noise of deviation `sigma`.
Record make_record(int n, double rate, const std::function<double(double)>& signal, double sigma,
                   unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    Record r;
    for (int i = 0; i < n; ++i) {
        const double t = i / rate;
        r.times.push_back(t);
        r.values.push_back(signal(t) + noise(random));
    }
    return r;
}

// With `apart` false, any misfit near a line takes its significance.
RefineResult refine_at(const Record& r, const std::vector<double>& hz, double half_width,
                       bool decay = false, bool apart = false) {
    std::vector<Component> start;
    std::vector<Band> bands;
    for (double f : hz) {
        start.push_back({0.5, two_pi * f, 0.0});
        bands.push_back({f, half_width});
    }
    RefineOptions options;
    options.decay = decay;
    options.significance_apart = apart;
    WorkerPool pool(2);
    return refine_and_judge(r.times, r.values, search_start(start), bands, options, pool).value();
}

// The first note of a component that says the model does not hold near it; empty where none.
std::string misfit_note_of(const RefinedComponent& c) {
    for (const std::string& note : c.notes)
        if (note.find("the model does not hold near it") != std::string::npos) return note;
    return {};
}

// Where the model misfits, the refinement names what it finds near each component and calls
// none of them significant: a chirp fitted as steady tones is a drift (the frequencies of the
// record's first and last quarters near the chirp's there: 100.125 and 100.875 Hz); a ring-down
// fitted as a steady tone a decay, its quarters' amplitudes falling by exp(-decay T / 4) each; an
// amplitude that halves at the middle a varying amplitude; two tones 0.6/T apart fitted with one
// component are unresolved, the second line named within 0.1/T of the tone the model lacks. The
// same ring-down fitted with --decay holds.
TEST(Adequacy, NamesADriftADecayAVaryingAmplitudeAndUnresolvedLines) {
    const auto chirp = [](double t) { return std::sin(two_pi * (100.0 * t + 0.05 * t * t)); };
    const Record swept = make_record(10000, 1000.0, chirp, 0.1, 1);
    const RefineResult drift = refine_at(swept, {100.1, 100.3, 100.5, 100.7, 100.9}, 0.1);
    for (const RefinedComponent& c : drift.components) {
        const std::string note = misfit_note_of(c);
        EXPECT_NE(note.find("its frequency drifts"), std::string::npos) << note;
        EXPECT_FALSE(is_significant(c));
    }
    double first = 0.0, last = 0.0;
    ASSERT_EQ(std::sscanf(misfit_note_of(drift.components[0]).c_str(),
                          "not significant: the model does not hold near it: its frequency drifts "
                          "(%lf Hz in the record's first quarter, %lf",
                          &first, &last),
              2);
    EXPECT_NEAR(first, 100.125, 0.05);
    EXPECT_NEAR(last, 100.875, 0.05);

    const auto ring = [](double t) { return 0.5 * std::exp(-2.0 * t) * std::sin(two_pi * 30 * t); };
    const Record rung = make_record(4000, 1000.0, ring, 0.01, 2);
    const RefinedComponent steady = refine_at(rung, {30.0}, 0.25).components[0];
    EXPECT_NE(misfit_note_of(steady).find("falls"), std::string::npos) << misfit_note_of(steady);
    EXPECT_NE(misfit_note_of(steady).find("--decay"), std::string::npos);
    EXPECT_FALSE(is_significant(steady));
    const RefinedComponent damped = refine_at(rung, {30.0}, 0.25, true).components[0];
    EXPECT_EQ(misfit_note_of(damped), "");
    EXPECT_TRUE(is_significant(damped));

    const auto halves = [](double t) { return (t < 2.0 ? 1.0 : 0.5) * std::sin(two_pi * 20 * t); };
    const RefinedComponent varying =
        refine_at(make_record(4000, 1000.0, halves, 0.05, 3), {20.0}, 0.25).components[0];
    EXPECT_NE(misfit_note_of(varying).find("its amplitude varies"), std::string::npos)
        << misfit_note_of(varying);

    const auto pair = [](double t) {
        return std::sin(two_pi * 10.0 * t) + 0.5 * std::sin(two_pi * 10.03 * t + 1.0);
    };
    const RefinedComponent one =
        refine_at(make_record(2000, 100.0, pair, 0.05, 4), {10.0}, 0.02).components[0];
    double other = 0.0;
    const std::string note = misfit_note_of(one);
    ASSERT_EQ(std::sscanf(note.c_str(),
                          "not significant: the model does not hold near it: a second line at %lf",
                          &other),
              1)
        << note;
    const double lacking =
        std::abs(one.freq_hz - 10.0) < std::abs(one.freq_hz - 10.03) ? 10.03 : 10.0;
    EXPECT_NEAR(other, lacking, 0.1 / 20.0);
}

// Significance apart from adequacy, as the refinement and the automatic proposal give it by
// default: a strong line whose amplitude varies a little (a daily line 2 % larger at the record's
// end than at its start, S/N in the thousands) stays significant, noted how well the model holds;
// a line that halves at the middle too (the misfit a third of the line); the stronger of two
// tones 0.6/T apart (1 and 0.5) fitted with one component, named a second line (not a drift),
// the misfit less than the weaker line's 0.5 by what the one component took of it; a ring-down
// fitted as a steady line leaves a misfit comparable to it, and is not significant. The
// adequacy against its value for a line amp (1 + e (t/T - 1/2)) fitted at
// constant amplitude: the residual e (t/T - 1/2) amp sin(w t) is one sine of amplitude e/sqrt(12)
// amp in power (0.58 %), most of it within 2/T of the line; for the halving, the residual
// +-amp/4 sin(w t) is one of amp/4 over the fitted 3 amp/4 (33 %).
TEST(Adequacy, SignificanceStandsApartFromAdequacy) {
    const double days = 60.0;
    const auto ramp = [days](double t) {
        return (1.0 + 0.02 * (t / days - 0.5)) * std::sin(two_pi * t + 0.3);
    };
    const auto halves = [](double t) { return (t < 2.0 ? 1.0 : 0.5) * std::sin(two_pi * 20 * t); };
    const auto pair = [](double t) {
        return std::sin(two_pi * 10.0 * t) + 0.5 * std::sin(two_pi * 10.03 * t + 1.0);
    };
    const auto ring = [](double t) { return 0.5 * std::exp(-2.0 * t) * std::sin(two_pi * 30 * t); };
    struct Case {
        const char* name;
        Record record;
        double hz, half_width;
        bool significant;
        double low, high;  // the adequacy expected
    } cases[] = {
        {"2 % ramp", make_record(24 * 60, 24.0, ramp, 0.002, 5), 1.0, 0.01, true, 0.002, 0.009},
        {"halving", make_record(4000, 1000.0, halves, 0.05, 3), 20.0, 0.25, true, 0.25, 0.42},
        {"two tones as one", make_record(2000, 100.0, pair, 0.05, 4), 10.0, 0.02, true, 0.2, 0.5},
        {"a ring-down as a line", make_record(4000, 1000.0, ring, 0.01, 2), 30.0, 0.25, false, 0.5,
         2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RefinedComponent line =
            refine_at(c.record, {c.hz}, c.half_width, false, true).components[0];
        EXPECT_EQ(is_significant(line), c.significant);
        EXPECT_GE(line.adequacy, c.low);
        EXPECT_LE(line.adequacy, c.high);
        const std::string notes = line.notes.empty() ? "" : line.notes.back();
        EXPECT_EQ(notes.rfind(c.significant ? "the model holds to " : "not significant", 0), 0u)
            << notes;
        if (c.hz == 10.0) {
            EXPECT_NE(notes.find("a second line at"), std::string::npos) << notes;
        }
    }
    // The proposal keeps the daily line, and says how well the model holds there.
    WorkerPool pool(2);
    ExtractionReport report;
    const Record& daily = cases[0].record;
    const std::vector<ExtractedLine> lines =
        extract_lines(daily.times, daily.values, {.count = 10, .automatic = true}, pool, &report)
            .value();
    ASSERT_FALSE(lines.empty());
    EXPECT_NEAR(lines[0].band.centre, 1.0, 0.001);
    ASSERT_EQ(report.misfits.size(), 1u);
    const std::string hint = misfit_hint(report.misfits[0], "cycles/day");
    EXPECT_NE(hint.find("the model holds to"), std::string::npos) << hint;
    EXPECT_NE(hint.find("its amplitude varies"), std::string::npos) << hint;
}

// Channels fitted together are judged each against its own points: a 20 Hz line steady in
// channel 1 and halving at the middle in channel 2 (its adequacy there a third, as for one
// record above) keeps its significance, its shape's entries carry each channel's adequacy
// (channel 1's within its noise), and the mode is noted where the model holds worst.
TEST(Adequacy, ChannelsAreJudgedEachAgainstItsPoints) {
    const Record steady = make_record(
        4000, 1000.0, [](double t) { return std::sin(two_pi * 20 * t); }, 0.05, 7);
    const Record halves = make_record(
        4000, 1000.0, [](double t) { return (t < 2.0 ? 1.0 : 0.5) * std::sin(two_pi * 20 * t); },
        0.05, 8);
    const ChannelPoints channels[] = {{steady.times, steady.values}, {halves.times, halves.values}};
    const Component start[] = {{0.5, two_pi * 20.0, 0.0}};
    const Band bands[] = {{20.0, 0.25}};
    WorkerPool pool(2);
    const RefineOptions options;
    ChannelsResult fit =
        refine_channels(channels, search_start(start), bands, options, pool).value();
    judge_channels(fit, channels, options, pool);
    ASSERT_EQ(fit.modes.modes.size(), 1u);
    const SharedMode& mode = fit.modes.modes[0];
    ASSERT_EQ(mode.shape.size(), 2u);
    EXPECT_TRUE(mode.significant);
    EXPECT_LT(mode.shape[0].adequacy, 0.02);
    EXPECT_GE(mode.shape[1].adequacy, 0.25);
    EXPECT_LE(mode.shape[1].adequacy, 0.42);
    EXPECT_EQ(fit.channels[1].components[0].adequacy, mode.shape[1].adequacy);
    ASSERT_FALSE(mode.notes.empty());
    EXPECT_EQ(mode.notes.back().rfind("in channel 2 the model holds to ", 0), 0u)
        << mode.notes.back();
}

// A component that dies within a cycle is a transient, never a significant mode: 8 Hz decaying
// 40/s (Q = pi 8 / 40 = 0.63: exp(-pi / Q), 0.7 % of it, is left after a cycle) beside a
// ring-down of 30 Hz decaying 1/s, fitted with decays: the first not significant, noted a
// transient, the second significant.
TEST(Adequacy, AComponentThatDiesWithinACycleIsATransient) {
    const auto signal = [](double t) {
        return 0.5 * std::exp(-40.0 * t) * std::sin(two_pi * 8.0 * t) +
               std::exp(-1.0 * t) * std::sin(two_pi * 30.0 * t + 1.0);
    };
    const RefineResult fit =
        refine_at(make_record(2000, 1000.0, signal, 0.001, 9), {8.0, 30.0}, 2.0, true, true);
    ASSERT_TRUE(fit.converged());
    const RefinedComponent& transient = fit.components[0];
    EXPECT_NEAR(transient.decay, 40.0, 1.0);
    EXPECT_FALSE(is_significant(transient));
    const std::string notes = transient.notes.empty() ? "" : transient.notes.back();
    EXPECT_NE(notes.find("a transient: it dies within a cycle"), std::string::npos) << notes;
    EXPECT_TRUE(is_significant(fit.components[1]));
}

// Two lines within 1/T: two modes 0.5/T apart (50 and 50.125 Hz over 4 s, amplitudes 1 and
// 0.7, decaying 0.5/s), fitted with decays, are a doublet, both significant, each noted with the
// beat (within 4 deviations of 0.125 Hz); the same as steady lines without decays too; a mode
// beside a broad component 0.1 Hz away (decaying 20/s: half its half-power width 3.2 Hz) is
// one mode and a skirt with no mode of its own, not significant.
TEST(Adequacy, CloseLinesAreADoubletOrASkirt) {
    struct Case {
        const char* name;
        double decay_1, decay_2, hz_2, amp_2;
        bool decay, doublet;
    } cases[] = {
        {"two modes", 0.5, 0.5, 50.125, 0.7, true, true},
        {"two steady lines", 0.0, 0.0, 50.125, 0.7, false, true},
        {"a mode and a skirt", 0.5, 20.0, 50.1, 2.0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pair = [&c](double t) {
            return std::exp(-c.decay_1 * t) * std::sin(two_pi * 50.0 * t) +
                   c.amp_2 * std::exp(-c.decay_2 * t) * std::sin(two_pi * c.hz_2 * t + 1.0);
        };
        const RefineResult fit = refine_at(make_record(4000, 1000.0, pair, 0.01, 11),
                                           {50.0, c.hz_2}, 0.1, c.decay, true);
        ASSERT_TRUE(fit.converged());
        // The second is the broader one of a skirt, the higher of a doublet (the fit may swap
        // them).
        const RefinedComponent &one = fit.components[0], &two = fit.components[1];
        const bool swapped = c.doublet ? one.freq_hz > two.freq_hz : one.decay > two.decay;
        const RefinedComponent& first = fit.components[swapped ? 1 : 0];
        const RefinedComponent& second = fit.components[swapped ? 0 : 1];
        EXPECT_TRUE(is_significant(first)) << ::testing::PrintToString(first.notes);
        EXPECT_EQ(is_significant(second), c.doublet) << ::testing::PrintToString(second.notes);
        if (!c.doublet) {
            EXPECT_NE(::testing::PrintToString(second.notes).find("a broad skirt under component"),
                      std::string::npos);
            continue;
        }
        std::string noted;
        for (const std::string& note : first.notes)
            if (note.rfind("a doublet with component ", 0) == 0) noted = note;
        double beat = 0.0;
        ASSERT_EQ(std::sscanf(noted.c_str(), "a doublet with component %*d: beats at %lf", &beat),
                  1)
            << ::testing::PrintToString(first.notes);
        const double sd = std::hypot(first.freq_hz_sd, second.freq_hz_sd);
        EXPECT_NEAR(beat, 0.125, 4.0 * sd + 1e-6);
    }
}

// Where the model holds, nothing is named: three steady tones in white noise, 100 records of
// 1000 points; at 1e-4 a group, 300 groups would name one in about 3 % of such runs.
TEST(Adequacy, NamesNothingWhereSteadyTonesHold) {
    int named = 0;
    for (unsigned seed = 0; seed < 100; ++seed) {
        const auto tones = [](double t) {
            return std::sin(two_pi * 7.0 * t) + 0.3 * std::sin(two_pi * 19.0 * t + 1.0) +
                   0.1 * std::sin(two_pi * 33.0 * t + 2.0);
        };
        const RefineResult r =
            refine_at(make_record(1000, 100.0, tones, 0.5, 100 + seed), {7.0, 19.0, 33.0}, 0.05);
        for (const RefinedComponent& c : r.components) named += misfit_note_of(c).empty() ? 0 : 1;
    }
    EXPECT_LE(named, 1);
}

// The automatic proposal of lines resolves two tones 0.6/T apart (1.0 and 0.5 at 10.00 and
// 10.03 Hz, T = 20 s, noise 0.05), which it first takes for one: in each of 20 records both,
// each within 4 of its deviations after the refinement, and the spread of the frequencies' and
// amplitudes' errors over their deviations 0.6 to 1.4 (20 records: the chi^2 of 20 degrees of
// freedom lies inside that range 98 % of the time).
TEST(Adequacy, TheProposalSplitsTwoTonesItFirstTookForOne) {
    WorkerPool pool(2);
    std::vector<double> sum_z2(4, 0.0);
    const int records = 20;
    for (int seed = 0; seed < records; ++seed) {
        const auto pair = [](double t) {
            return std::sin(two_pi * 10.0 * t) + 0.5 * std::sin(two_pi * 10.03 * t + 1.0);
        };
        const Record r = make_record(2000, 100.0, pair, 0.05, 200 + seed);
        ExtractionReport report;
        const std::vector<ExtractedLine> lines =
            extract_lines(r.times, r.values, {.count = 100, .automatic = true}, pool, &report)
                .value();
        ASSERT_EQ(lines.size(), 2u) << seed;
        EXPECT_TRUE(report.misfits.empty());
        EXPECT_TRUE(report.converged);
        std::vector<double> hz;
        hz.reserve(lines.size());
        for (const ExtractedLine& line : lines) hz.push_back(line.band.centre);
        const RefineResult fit = refine_at(r, hz, 0.01);
        for (const RefinedComponent& c : fit.components) {
            ASSERT_TRUE(is_significant(c)) << c.freq_hz;
            const bool strong = c.amp > 0.75;
            const double zf = (c.freq_hz - (strong ? 10.0 : 10.03)) / c.freq_hz_sd;
            const double za = (c.amp - (strong ? 1.0 : 0.5)) / c.amp_sd;
            EXPECT_LT(std::abs(zf), 4.0);
            EXPECT_LT(std::abs(za), 4.0);
            sum_z2[strong ? 0 : 1] += zf * zf;
            sum_z2[strong ? 2 : 3] += za * za;
        }
    }
    for (double s : sum_z2) {
        EXPECT_GT(std::sqrt(s / records), 0.6);
        EXPECT_LT(std::sqrt(s / records), 1.4);
    }
}

// Red noise, AR(1) with phi = 0.97 (a spectrum 60 times the mean at the lowest frequencies):
// the automatic proposal, refined, calls a line significant in at most 1 of 60 records of 4000
// points (the benchmark counts 400). Before the noise beside a line allowed for its own scatter,
// 11 of 400 had one.
TEST(Adequacy, RedNoiseGivesNoSignificantLine) {
    WorkerPool pool(2);
    int with_line = 0;
    for (unsigned seed = 0; seed < 60; ++seed) {
        std::mt19937_64 random(300 + seed);
        std::normal_distribution<double> shock(0.0, 1.0);
        Record r;
        double y = 0.0;
        for (int i = -500; i < 4000; ++i) {
            y = 0.97 * y + shock(random);
            if (i < 0) continue;
            r.times.push_back(i);
            r.values.push_back(y);
        }
        const std::vector<ExtractedLine> lines =
            extract_lines(r.times, r.values, {.count = 100, .automatic = true}, pool).value();
        if (lines.empty()) continue;
        std::vector<double> hz;
        hz.reserve(lines.size());
        for (const ExtractedLine& line : lines) hz.push_back(line.band.centre);
        bool significant = false;
        for (const RefinedComponent& c : refine_at(r, hz, 0.5 / 4000.0).components)
            significant = significant || is_significant(c);
        with_line += significant ? 1 : 0;
    }
    EXPECT_LE(with_line, 1);
}

// Where lines crowd a window, the noise beside them is taken from a wider one: 12 lines 1.5/T
// apart leave none of +-10/T about the middle one clear, and the window widens until 32
// frequencies are, the white noise's mean A^2 (4 s^2 / N) within 30 %.
TEST(Adequacy, TheNoiseBesideCrowdedLinesComesFromAWiderWindow) {
    const Record r = make_record(
        4000, 100.0, [](double) { return 0.0; }, 1.0, 5);
    std::vector<double> lines(12);
    for (int k = 0; k < 12; ++k) lines[static_cast<std::size_t>(k)] = 10.0 + 1.5 * k / 40.0;
    WorkerPool pool(2);
    const double centre[] = {lines[6]};
    const LocalNoise noise = local_noise(r.times, r.values, centre, lines, pool)[0];
    EXPECT_GE(noise.count, 32);
    EXPECT_GT(noise.half_width, 10.0);
    EXPECT_NEAR(noise.power, 4.0 / 4000.0, 0.3 * 4.0 / 4000.0);
}

// The noise about a line leaves out the frequencies within 2/T of it; the window's grid about
// the line has one exactly 2/T away, which must not come and go with the line's last bit (a fit
// converged a little differently would report another noise, S/N and deviation).
TEST(Adequacy, TheNoiseNearALineDoesNotHangOnItsLastBit) {
    const Record r = make_record(
        4000, 100.0, [](double) { return 0.0; }, 1.0, 7);
    WorkerPool pool(2);
    for (int j = 0; j < 100; ++j) {
        const double hz = 5.0 + 0.37 * j;
        const double at[] = {hz, std::nextafter(hz, 0.0), std::nextafter(hz, 100.0)};
        int counts[3];
        for (int i = 0; i < 3; ++i) {
            const double line[] = {at[i]};
            counts[i] = local_noise(r.times, r.values, line, line, pool)[0].count;
        }
        EXPECT_EQ(counts[1], counts[0]) << hz << " Hz";
        EXPECT_EQ(counts[2], counts[0]) << hz << " Hz";
    }
}

// A component that ends below 1/T (less than a cycle in the record) is not rated: no false-alarm
// probability, and a note that says why.
TEST(Adequacy, ALineBelowOneOverTIsNotRated) {
    // 0.6 of a cycle of 0.06 Hz in 10 s, and a tone.
    const auto slow = [](double t) {
        return std::sin(two_pi * 0.06 * t + 0.5) + std::sin(two_pi * 3.0 * t);
    };
    const RefineResult r = refine_at(make_record(500, 50.0, slow, 0.05, 6), {0.06, 3.0}, 0.02);
    EXPECT_LT(r.components[0].freq_hz, 0.1);
    EXPECT_TRUE(std::isnan(r.components[0].fap));
    bool said = false;
    for (const std::string& note : r.components[0].notes)
        said = said || note.find("below 1/T") != std::string::npos;
    EXPECT_TRUE(said) << ::testing::PrintToString(r.components[0].notes);
    EXPECT_TRUE(is_significant(r.components[1]));
}

}  // namespace
}  // namespace wavetrak
