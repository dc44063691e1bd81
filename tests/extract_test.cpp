#include "identify/extract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pool/worker_pool.h"

namespace wavetrak {
namespace {

// A damped mode amp e^(-decay (t - t0)) sin(2 pi hz t + phase); decay 0 for a steady tone.
struct Mode {
    double amp, hz, decay, phase;
};

struct Record {
    std::vector<double> times, values;
};

// `n` points at `rate` (jittered by up to 0.3 of a step with `uneven`), the modes, the trend
// c0 + c1 t + c2 t^2 and Gaussian noise of deviation `sigma`.
Record make_record(int n, double rate, const std::vector<Mode>& modes, double sigma, unsigned seed,
                   bool uneven = false, const std::vector<double>& trend = {}) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    Record r;
    for (int i = 0; i < n; ++i) {
        const double t = (i + (uneven ? jitter(random) : 0.0)) / rate;
        double v = sigma > 0.0 ? noise(random) : 0.0;
        for (const Mode& m : modes)
            v += m.amp * std::exp(-m.decay * t) *
                 std::sin(2.0 * std::numbers::pi * m.hz * t + m.phase);
        double power = 1.0;
        for (double c : trend) v += c * power, power *= t;
        r.times.push_back(t);
        r.values.push_back(v);
    }
    return r;
}

// The automatic path finds every line of the truth and nothing else: tones, ring-downs with
// different decays, a plucked string's damped harmonics, tones on a quadratic trend, a tone
// recorded as whole counts (the rounding's own lines lie below one count).
TEST(ExtractLines, FindsEveryTrueLineAndNothingElse) {
    auto counts = [](Record r) {
        for (double& v : r.values) v = std::round(v);
        return r;
    };
    std::vector<Mode> pluck;
    for (int k = 1; k <= 7; ++k) pluck.push_back({0.5 / k, 220.0 * k, 1.0 + k, 1.0 * k});
    const std::vector<Mode> five = {{1.0, 12, 0, 0.1},
                                    {0.6, 27, 0, 0.2},
                                    {0.4, 55, 0, 0.3},
                                    {0.25, 71, 0, 0.4},
                                    {0.15, 93, 0, 0.5}};
    const std::vector<Mode> tone = {{1073741823.0, 440, 0, 0.0}};
    const std::vector<Mode> two = {{0.5, 300, 2, -0.7}, {0.2, 1150, 6, -2.0}};
    const std::vector<Mode> three = {
        {0.5, 300, 2, -0.7}, {0.3, 720, 15, 1.0}, {0.2, 1150, 6, -2.0}};
    const std::vector<Mode> on_trend = {{0.1, 1.0, 0, 0.3}, {0.05, 2.0, 0, 0.0}};
    struct Case {
        const char* name;
        Record record;
        std::vector<Mode> truth;
        ExtractOptions options;
    } cases[] = {
        {"five tones in noise, even", make_record(2000, 250.0, five, 0.3, 5), five, {}},
        {"five tones in noise, uneven",
         make_record(2000, 250.0, five, 0.3, 6, true),
         five,
         {.range = {.high = 120.0}}},
        {"a tone in whole counts", counts(make_record(44100, 22050.0, tone, 0.0, 1)), tone, {}},
        {"two ring-downs", make_record(16000, 8000.0, two, 0.01, 2), two, {.decay = true}},
        {"three ring-downs", make_record(16000, 8000.0, three, 0.01, 3), three, {.decay = true}},
        {"a plucked string", make_record(12000, 8000.0, pluck, 0.001, 4), pluck, {.decay = true}},
        {"tones on a quadratic trend",
         make_record(144, 12.0, on_trend, 0.01, 8, false, {0.1, 0.5, -0.02}),
         on_trend,
         {.trend = 2}},
    };
    WorkerPool pool(2);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.options.count = 1999;
        c.options.automatic = true;
        const std::vector<Mode>& truth = c.truth;
        const std::vector<ExtractedLine> lines =
            extract_lines(c.record.times, c.record.values, c.options, pool).value();
        ASSERT_EQ(lines.size(), truth.size());
        const double span = c.record.times.back() - c.record.times.front();
        for (const Mode& m : truth) {
            SCOPED_TRACE(m.hz);
            const ExtractedLine* match = nullptr;
            for (const ExtractedLine& line : lines)
                if (std::abs(line.band.centre - m.hz) < 0.1 / span) match = &line;
            ASSERT_NE(match, nullptr);
            EXPECT_NEAR(match->amplitude, m.amp, 0.05 * m.amp);
            if (c.options.decay) {
                EXPECT_NEAR(match->decay, m.decay, 0.1 * m.decay);
            }
            EXPECT_LE(match->fap, 0.01);
            EXPECT_GE(match->snr, 4.0);
            EXPECT_LE(match->band.half_width, 0.5 / span + 1e-12);
        }
    }
}

// Extracted as steady tones, a plucked string's ring-downs are a misfit: the quarters'
// amplitudes fall as a decay's do, its lines are left out and the word names --decay; extracted
// as damped modes, every one is found and nothing is said.
TEST(ExtractLines, NamesTheDecayThatSteadyTonesCannotFit) {
    std::vector<Mode> pluck;
    for (int k = 1; k <= 4; ++k) pluck.push_back({0.5 / k, 220.0 * k, 1.0 + k, 1.0 * k});
    const Record r = make_record(12000, 8000.0, pluck, 0.001, 4);
    WorkerPool pool(2);
    for (bool decay : {false, true}) {
        ExtractionReport report;
        const std::vector<ExtractedLine> lines =
            extract_lines(r.times, r.values, {.count = 1999, .automatic = true, .decay = decay},
                          pool, &report)
                .value();
        const std::vector<Misfit>& misfits = report.misfits;
        if (decay) {
            EXPECT_EQ(lines.size(), 4u);
            EXPECT_TRUE(misfits.empty());
            continue;
        }
        EXPECT_LT(lines.size(), 4u);
        ASSERT_FALSE(misfits.empty());
        for (const Misfit& m : misfits) {
            EXPECT_EQ(m.kind, MisfitKind::decay);
            // The quarters' amplitudes fall by about exp(-decay 3/4 T) (T = 1.5 s).
            EXPECT_LT(m.amp_last, 0.2 * m.amp_first);
            EXPECT_NE(misfit_hint(m, "Hz").find("--decay"), std::string::npos);
            bool at_a_harmonic = false;
            for (const Mode& mode : pluck)
                at_a_harmonic = at_a_harmonic || std::abs(m.hz_low - mode.hz) < 1.0;
            EXPECT_TRUE(at_a_harmonic) << m.hz_low;
        }
    }
}

// On Gaussian noise alone the automatic path proposes a line in at most about 1 % of records.
// Baluev's bound is an upper bound on the false-alarm probability, so at the level 0.01 the count
// over 200 records is at most Binomial(200, 0.01): 9 or more has a probability below 5e-4.
TEST(ExtractLines, ProposesALineInAtMostOnePercentOfNoiseRecords) {
    WorkerPool pool(2);
    for (bool uneven : {false, true}) {
        SCOPED_TRACE(uneven ? "uneven" : "even");
        int with_lines = 0;
        for (unsigned seed = 0; seed < 200; ++seed) {
            const Record r =
                make_record(uneven ? 1500 : 2000, 1000.0, {}, 1.0, 1000 + seed, uneven);
            ExtractOptions options{.count = 1999, .automatic = true};
            with_lines += extract_lines(r.times, r.values, options, pool).value().empty() ? 0 : 1;
        }
        EXPECT_LE(with_lines, 8);
    }
}

// --propose K takes K lines whatever their significance, and its bands neither reach 0 Hz nor
// overlap, however close the lines.
TEST(ExtractLines, TakesKLinesInBandsThatNeitherOverlapNorReachZero) {
    // Tones 1.5/T apart, and one 2/T above 0 Hz.
    const Record r = make_record(
        2000, 200.0, {{1.0, 10.0, 0, 0.0}, {0.9, 10.15, 0, 1.0}, {0.8, 0.2, 0, 2.0}}, 0.01, 2);
    WorkerPool pool(2);
    const std::vector<ExtractedLine> lines =
        extract_lines(r.times, r.values, {.count = 3}, pool).value();
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t a = 0; a < lines.size(); ++a) {
        EXPECT_GT(lines[a].band.centre - lines[a].band.half_width, 0.0);
        EXPECT_GT(lines[a].band.half_width, 0.0);
        for (std::size_t b = a + 1; b < lines.size(); ++b) {
            EXPECT_GT(std::abs(lines[a].band.centre - lines[b].band.centre),
                      lines[a].band.half_width + lines[b].band.half_width);
        }
    }
    // --min-frequency passes over what lies below it.
    const Record two = make_record(2000, 250.0, {{1.0, 12, 0, 0.1}, {0.6, 27, 0, 0.2}}, 0.0, 5);
    const std::vector<ExtractedLine> above =
        extract_lines(two.times, two.values,
                      {.count = 1999, .automatic = true, .range = {.low = 20.0}}, pool)
            .value();
    ASSERT_EQ(above.size(), 1u);
    EXPECT_NEAR(above[0].band.centre, 27.0, 0.01);
}

// A record with nothing to search fails, saying why; no line asked for finds none.
TEST(ExtractLines, SaysWhyARecordCannotBeSearched) {
    const Record r = make_record(100, 10.0, {{1.0, 2.0, 0, 0.0}}, 0.1, 3);
    const std::vector<double> flat(100, 1.0), sigmas(99, 0.1);
    const std::span<const double> t(r.times), y(r.values);
    struct Case {
        const char* name;
        std::span<const double> times, values;
        ExtractOptions options;
        const char* error;  // empty: no line and no failure
    };
    const Case cases[] = {
        {"7 points", t.first(7), y.first(7), {.count = 3}, "the record has 7"},
        {"one time", flat, y, {.count = 3}, "span no time"},
        {"empty range", t, y, {.count = 3, .range = {.low = 6.0}}, "no frequency to search"},
        {"sigmas", t, y, {.count = 3, .sigmas = sigmas}, "99 standard deviations for 100"},
        {"no line asked", t, y, {.count = 0}, ""},
    };
    WorkerPool pool(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::vector<ExtractedLine>> lines =
            extract_lines(c.times, c.values, c.options, pool);
        if (*c.error == '\0') {
            ASSERT_TRUE(lines) << lines.error();
            EXPECT_TRUE(lines->empty());
        } else {
            ASSERT_FALSE(lines);
            EXPECT_NE(lines.error().find(c.error), std::string::npos) << lines.error();
        }
    }
}

}  // namespace
}  // namespace wavetrak
