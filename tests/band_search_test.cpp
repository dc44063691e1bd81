#include "fit/band_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fit/fast/fast_misfit.h"
#include "fit/generator.h"
#include "reference_search.h"
#include "run/run_sequence.h"
#include "signals.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::contents;
using testing::TestState;

// A state holding `values` at 1 ms steps (or at `times`), and a component file.
struct SearchFixture {
    explicit SearchFixture(const std::vector<double>& values, std::vector<double> times = {}) {
        RunState& s = *t.state;
        s.n_points = static_cast<int>(values.size());
        for (int i = 1; i <= s.n_points; ++i) {
            s.amplitude[i] = values[i - 1];
            s.time[i] = times.empty() ? (i - 1) * 0.001 : times[i - 1];
        }
        components_out = std::tmpfile();
        s.n_trials = 300;
        s.dr = 1;
        s.f_low = 10;
        s.f_high = 14;
    }
    ~SearchFixture() { std::fclose(components_out); }
    void fit(WorkerPool& pool) { fit_case(*t.state, components_out, pool); }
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
    f.t.state->n_trials = 3;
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
            f.t.state->n_trials = c.n_trials;
            f.t.state->dr = c.dr;
            WorkerPool pool(threads);
            f.fit(pool);
            Generator expected;
            for (int i = 0; i < c.draws; ++i) next_draw(expected);
            EXPECT_EQ(f.t.state->generator.state, expected.state);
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
        EXPECT_EQ(f.t.state->best.amp, 0.0);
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
    Component first = f.t.state->best;
    std::vector<double> residual(&f.t.state->amplitude[1], &f.t.state->amplitude[201]);

    // With no trials the second case subtracts the carried component again and records it again.
    f.t.state->n_trials = 0;
    f.fit(pool);
    EXPECT_EQ(f.t.state->best.amp, first.amp);
    for (int i = 1; i <= 200; ++i) {
        double expected =
            residual[i - 1] - std::sin(f.t.state->time[i] * first.omega - first.phase) * first.amp;
        ASSERT_EQ(f.t.state->amplitude[i], expected) << "point " << i;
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
    const Component& best = f.t.state->best;
    EXPECT_NEAR(best.omega / (2 * M_PI), 12.0, 0.05);
    double before = 0;
    double after = 0;
    for (int i = 1; i <= 2000; ++i) {
        before += signal[i - 1] * signal[i - 1];
        after += f.t.state->amplitude[i] * f.t.state->amplitude[i];
    }
    EXPECT_LT(std::sqrt(after), 0.5 * std::sqrt(before));
    // The first trial's printed error is the size of the signal itself.
    char line[64];
    std::snprintf(line, sizeof line, "\n      1  %13.4e", std::sqrt(before));
    EXPECT_NE(f.t.transcript().find(line), std::string::npos);
}

// Inputs on which the parallel search with its shortcuts must match the plain search bit for bit.
// Those of 6000 points are large enough for the search to share trials among threads.
struct SearchInput {
    std::string name;
    std::vector<double> values;
    std::vector<double> times;
    std::vector<std::pair<double, double>> bands;
    int n_trials;
    int dr;
};

std::vector<SearchInput> search_inputs() {
    testing::Signal signal = testing::make_signal(
        {.n = 6000, .rate = 1000, .tones = {{1.5, 12, 0.4}, {0.6, 47, 2}}, .noise = 0.05});
    const std::vector<double>& mixed = signal.values;
    const std::vector<double>& mixed_times = signal.times;
    std::vector<double> with_inf_time = mixed_times;
    with_inf_time[3000] = std::numeric_limits<double>::infinity();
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

SearchOutcome run_search(const SearchInput& input, int threads, Shortcuts shortcuts,
                         bool reference) {
    SearchFixture f(input.values, input.times);
    RunState& s = *f.t.state;
    s.n_trials = input.n_trials;
    s.dr = input.dr;
    s.shortcuts = shortcuts != Shortcuts::none;
    s.fast = shortcuts == Shortcuts::fast;
    WorkerPool pool(threads);
    for (auto [centre, half_width] : input.bands) {
        s.f_low = centre - half_width;
        s.f_high = centre + half_width;
        if (reference) {
            testing::reference_fit_band(s, s.transcript, f.components_out);
        } else {
            f.fit(pool);
        }
    }
    return {f.t.transcript(), f.components(),
            std::vector<double>(s.amplitude.begin(), s.amplitude.begin() + s.n_points + 1),
            s.search_counts.fast};
}

TEST(FitBand, MatchesThePlainSearchForAnyThreadsAndShortcuts) {
    for (const SearchInput& input : search_inputs()) {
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
                EXPECT_EQ(std::memcmp(got.residual.data(), expected.residual.data(),
                                      got.residual.size() * sizeof(double)),
                          0);
            }
        }
    }
}

TEST(FitBand, TheMixedInputAcceptsInBothStages) {
    SearchOutcome outcome = run_search(search_inputs()[0], 2, Shortcuts::fast, false);
    // The comparison above takes the fast path where this machine can load SLEEF.
    if (!fast_kernels().empty()) {
        EXPECT_GT(outcome.decided_fast, 0);
    }
    // Trials 2 to 100 are first-stage and 101 to 300 second-stage; both must show acceptances
    // for the comparison above to exercise the speculative re-evaluation.
    bool first_stage = false;
    bool second_stage = false;
    std::size_t at = 0;
    while ((at = outcome.transcript.find("\n ", at + 1)) != std::string::npos) {
        int index = 0;
        if (std::sscanf(outcome.transcript.c_str() + at, "\n %6d  ", &index) == 1 &&
            outcome.transcript.compare(at + 8, 2, "  ") == 0) {
            if (index > 1 && index <= 100) first_stage = true;
            if (index > 100) second_stage = true;
        }
    }
    EXPECT_TRUE(first_stage);
    EXPECT_TRUE(second_stage);
}

}  // namespace
}  // namespace wavetrak
