#include "fit/band_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fit/fast/fast_misfit.h"
#include "fit/generator.h"
#include "formats/component_file.h"
#include "reference_search.h"
#include "run/run_sequence.h"
#include "signals.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::contents;
using testing::TestState;

// An input holding `values` at 1 ms steps (or at `times`), the band 10 to 14 Hz, and a
// component file.
struct SearchFixture {
    explicit SearchFixture(const std::vector<double>& values, std::vector<double> times = {}) {
        PointTable& points = t.input.points;
        for (std::size_t i = 0; i < values.size(); ++i) {
            points.value_slots()[i] = values[i];
            points.time_slots()[i] = times.empty() ? static_cast<double>(i) * 0.001 : times[i];
        }
        points.resize(values.size());
        components_out = std::tmpfile();
        t.input.parameters.n_trials = 300;
        t.input.dr = 1;
    }
    ~SearchFixture() { std::fclose(components_out); }
    SearchFixture(const SearchFixture&) = delete;
    SearchFixture& operator=(const SearchFixture&) = delete;
    void fit(WorkerPool& pool) {
        write_component(components_out,
                        fit_case({t.input.points.times(), t.input.points.values()}, band,
                                 search_settings(t.input, t.settings), t.settings, t.search, pool));
    }
    std::span<const double> times() const { return t.input.points.times(); }
    std::span<const double> residual() const { return t.input.points.values(); }
    Band band{12, 2};
    std::string components() { return contents(components_out); }
    int trial_lines() {
        std::string text = t.transcript();
        int lines = 0;
        for (std::size_t at = text.find("\n "); at != std::string::npos;
             at = text.find("\n ", at + 1)) {
            if (text.size() > at + 8 && text[at + 8] == ' ' && text[at + 7] >= '0' &&
                text[at + 7] <= '9')
                ++lines;
        }
        return lines;
    }
    TestState t;
    std::FILE* components_out = nullptr;
};

std::vector<double> sine_signal(int n, double rate, double amp, double hz, double phase) {
    return testing::make_signal({.n = n, .rate = rate, .tones = {{amp, hz, phase}}}).values;
}

TEST(Generator, StartsWithTheKnownSequence) {
    Generator g;
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int draw : expected) EXPECT_EQ(next_draw(g), draw);
    Generator fresh;
    EXPECT_EQ(next_uniform(fresh), 41.0 / 32767.0);
}

TEST(FitBand, FirstTrialOfTheFirstCaseIsFixedByTheGenerator) {
    SearchFixture f(sine_signal(50, 1000, 1.0, 12, 0.3));
    f.t.input.parameters.n_trials = 3;
    WorkerPool pool(1);
    f.fit(pool);
    // The first three draws of a run are 41, 18467 and 6334: frequency and phase of trial 1 in
    // the band 10 to 14 Hz, whatever the signal; its amplitude is 0.
    double hz = (14.0 - 10.0) * (18467 / 32767.0) + 10.0;
    double phase = (6334 / 32767.0) * 2 * M_PI;
    char expected[64];
    std::snprintf(expected, sizeof expected, "  %9.4f %9.4f %9.4f", 0.0, hz, phase);
    std::string transcript = f.t.transcript();
    EXPECT_NE(transcript.find("\n      1  "), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(expected), std::string::npos) << expected << transcript;
}

// Which trials run and which stage they are in shows in the draws they take: three in the
// first stage, six in the second.
TEST(FitBand, TakesThreeDrawsPerFirstStageTrialAndSixPerSecond) {
    struct StageCase {
        int n_trials;
        int dr;
        int draws;
    };
    const StageCase cases[] = {
        {300, 1, 100 * 3 + 200 * 6},
        {300, 4, 25 * 3 + 50 * 6},  // trials 1, 5, ..., 297; 1 to 97 in the first stage
        {0, 1, 0},
        {-4, 1, 0},
        {1, 1, 6},
        {2, 1, 12},
        {3, 1, 3 + 2 * 6},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_trials) + " trials, dr " + std::to_string(c.dr));
        for (int threads : {1, 3}) {
            SearchFixture f(sine_signal(40, 1000, 1.0, 12, 0.3));
            f.t.input.parameters.n_trials = c.n_trials;
            f.t.input.dr = c.dr;
            WorkerPool pool(threads);
            f.fit(pool);
            Generator expected;
            for (int i = 0; i < c.draws; ++i) next_draw(expected);
            EXPECT_EQ(f.t.search.generator.state, expected.state);
        }
    }
}

// Residuals that leave nothing to fit: trial 1 (amplitude 0) is accepted and nothing after it,
// since no error can fall below that of an all-zero misfit.
TEST(FitBand, DegenerateResidualsKeepOnlyTheFirstTrial) {
    struct DegenerateCase {
        std::string name;
        std::vector<double> values;
        std::string shown;  // a text the transcript must hold
    };
    const DegenerateCase cases[] = {
        // Later trials equal the error 0 and are not accepted.
        {"all zero", std::vector<double>(20, 0.0), "\n      1     0.0000e+00"},
        // Rounding leaves the variance a hair below zero: sd is 0, not a NaN.
        {"constant", {0.1, 0.1, 0.1}, "sd=           0"},
        // The statistics are NaN, every error is 0, and a component is still written.
        {"no points", {}, "\n      1     0.0000e+00"},
    };
    for (const DegenerateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SearchFixture f(c.values);
        WorkerPool pool(2);
        f.fit(pool);
        std::string transcript = f.t.transcript();
        EXPECT_NE(transcript.find(c.shown), std::string::npos) << transcript;
        EXPECT_EQ(f.trial_lines(), 1);
        EXPECT_EQ(f.t.search.best.amp, 0.0);
        EXPECT_EQ(f.components().substr(0, 1), "\n");
        if (!c.values.empty()) {
            EXPECT_EQ(transcript.find("nan"), std::string::npos) << transcript;
        }
    }
}

TEST(FitBand, ResidualAndBestCarryIntoTheNextCase) {
    SearchFixture f(sine_signal(200, 1000, 1.0, 12, 0.3));
    WorkerPool pool(2);
    f.fit(pool);
    Component first = f.t.search.best;
    std::vector<double> residual(f.residual().begin(), f.residual().end());

    // With no trials the second case subtracts the carried component again and records it again.
    f.t.input.parameters.n_trials = 0;
    f.fit(pool);
    EXPECT_EQ(f.t.search.best.amp, first.amp);
    for (std::size_t i = 0; i < 200; ++i) {
        double expected =
            residual[i] - std::sin(f.times()[i] * first.omega - first.phase) * first.amp;
        ASSERT_EQ(f.residual()[i], expected) << "point " << i;
    }
    std::string records = f.components();
    std::size_t second = records.find('\n', 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(records.substr(0, second), records.substr(second));
}

TEST(FitBand, FindsACleanSinusoidInItsBand) {
    std::vector<double> signal = sine_signal(2000, 1000, 2.0, 12.0, 0.5);
    SearchFixture f(signal);
    WorkerPool pool(2);
    f.fit(pool);
    const Component& best = f.t.search.best;
    EXPECT_NEAR(best.omega / (2 * M_PI), 12.0, 0.05);
    double before = 0;
    double after = 0;
    for (std::size_t i = 0; i < 2000; ++i) {
        before += signal[i] * signal[i];
        after += f.residual()[i] * f.residual()[i];
    }
    EXPECT_LT(std::sqrt(after), 0.5 * std::sqrt(before));
    // The first trial's printed error is the size of the signal itself.
    char line[64];
    std::snprintf(line, sizeof line, "\n      1  %13.4e", std::sqrt(before));
    EXPECT_NE(f.t.transcript().find(line), std::string::npos);
}

// Inputs on which the parallel search with its shortcuts must match the plain search bit for bit.
// Those of 6000 points are large enough for the search to share trials among threads.
struct SearchCase {
    std::string name;
    std::vector<double> values;
    std::vector<double> times;
    std::vector<std::pair<double, double>> bands;
    int n_trials;
    int dr;
};

std::vector<SearchCase> search_inputs() {
    testing::Signal signal = testing::make_signal(
        {.n = 6000, .rate = 1000, .tones = {{1.5, 12, 0.4}, {0.6, 47, 2}}, .noise = 0.05});
    const std::vector<double>& mixed = signal.values;
    const std::vector<double>& mixed_times = signal.times;
    std::vector<double> with_inf_time = mixed_times;
    with_inf_time[3000] = std::numeric_limits<double>::infinity();
    // Short signals with work enough for the fast path: their trials are settled in blocks.
    auto short_signal = [](int n) {
        return testing::make_signal(
            {.n = n, .rate = 1000, .tones = {{1.5, 12, 0.4}, {0.6, 47, 2}}, .noise = 0.05});
    };
    testing::Signal two = short_signal(2), forty = short_signal(40),
                    two_hundred = short_signal(200);
    return {
        {"two tones, an empty band",
         mixed,
         mixed_times,
         {{12, 2}, {47, 3}, {80, 5}, {12, 1}},
         300,
         1},
        {"dr 4", mixed, mixed_times, {{12, 2}, {47, 3}}, 300, 4},
        {"one trial", mixed, mixed_times, {{12, 2}, {47, 3}}, 1, 1},
        {"two trials", mixed, mixed_times, {{12, 2}, {47, 3}}, 2, 1},
        {"constant", std::vector<double>(7, 0.1), {}, {{12, 2}, {47, 3}}, 60, 1},
        {"no points", {}, {}, {{12, 2}, {47, 3}}, 30, 1},
        {"an infinite time", mixed, with_inf_time, {{12, 2}, {47, 3}}, 120, 1},
        {"2 points in blocks", two.values, two.times, {{12, 2}, {47, 3}}, 600001, 1},
        {"40 points in blocks, dr 3", forty.values, forty.times, {{12, 2}, {47, 3}}, 90000, 3},
        {"200 points in blocks", two_hundred.values, two_hundred.times, {{12, 2}}, 6000, 1},
    };
}

struct SearchOutcome {
    std::string transcript;
    std::string components;
    std::vector<double> residual;
    std::int64_t decided_fast = 0;  // trials the vector sine's floor rejected
};

// Which of the search's shortcuts are on: none, the early stop and zero-amplitude size, or
// those and the fast rejection.
enum class Shortcuts { none, exact, fast };

SearchOutcome run_search(const SearchCase& input, int threads, Shortcuts shortcuts,
                         bool reference) {
    SearchFixture f(input.values, input.times);
    f.t.input.parameters.n_trials = input.n_trials;
    f.t.input.dr = input.dr;
    f.t.settings.shortcuts = shortcuts != Shortcuts::none;
    f.t.settings.fast = shortcuts == Shortcuts::fast;
    WorkerPool pool(threads);
    for (auto [centre, half_width] : input.bands) {
        f.band = {centre, half_width};
        if (reference) {
            testing::reference_fit_band(f.t.input, f.band, f.t.search, f.t.settings.transcript,
                                        f.components_out);
        } else {
            f.fit(pool);
        }
    }
    return {f.t.transcript(), f.components(),
            std::vector<double>(f.residual().begin(), f.residual().end()), f.t.search.counts.fast};
}

TEST(FitBand, MatchesThePlainSearchForAnyThreadsAndShortcuts) {
    for (const SearchCase& input : search_inputs()) {
        SCOPED_TRACE(input.name);
        SearchOutcome expected = run_search(input, 1, Shortcuts::none, true);
        for (int threads : {1, 2, 3, 8}) {
            for (Shortcuts shortcuts : {Shortcuts::none, Shortcuts::exact, Shortcuts::fast}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, shortcuts " +
                             std::to_string(static_cast<int>(shortcuts)));
                SearchOutcome got = run_search(input, threads, shortcuts, false);
                EXPECT_EQ(got.transcript, expected.transcript);
                EXPECT_EQ(got.components, expected.components);
                ASSERT_EQ(got.residual.size(), expected.residual.size());
                EXPECT_TRUE(std::equal(got.residual.begin(), got.residual.end(),
                                       expected.residual.begin(), [](double a, double b) {
                                           return std::bit_cast<std::uint64_t>(a) ==
                                                  std::bit_cast<std::uint64_t>(b);
                                       }));
            }
        }
    }
}

// Whether the transcript shows acceptances among the first-stage trials (2 to n_trials / 3)
// and among the second-stage ones.
std::pair<bool, bool> accepts_in_stages(const std::string& transcript, int n_trials) {
    const int refine_after = n_trials / 3;
    bool first_stage = false;
    bool second_stage = false;
    std::size_t at = 0;
    while ((at = transcript.find("\n ", at + 1)) != std::string::npos) {
        int index = 0;
        if (std::sscanf(transcript.c_str() + at, "\n %6d  ", &index) == 1 &&
            transcript.compare(at + 8, 2, "  ") == 0) {
            if (index > 1 && index <= refine_after) first_stage = true;
            if (index > refine_after) second_stage = true;
        }
    }
    return {first_stage, second_stage};
}

// Both stages must show acceptances for the comparison above to exercise the speculative
// re-evaluation of batches and blocks, and the fast path must have decided trials where this
// processor has the vector kernels.
TEST(FitBand, TheComparedInputsAcceptInBothStages) {
    std::vector<SearchCase> inputs = search_inputs();
    for (const SearchCase* input : {&inputs[0], &inputs[7], &inputs[8], &inputs[9]}) {
        SCOPED_TRACE(input->name);
        SearchOutcome outcome = run_search(*input, 2, Shortcuts::fast, false);
        if (!fast_kernels().empty()) {
            EXPECT_GT(outcome.decided_fast, 0);
        }
        auto [first_stage, second_stage] = accepts_in_stages(outcome.transcript, input->n_trials);
        EXPECT_TRUE(first_stage);
        EXPECT_TRUE(second_stage);
    }
}

}  // namespace
}  // namespace wavetrak
