// Whole runs in-process, to show that the transcript and all three files are the same bytes
// for any number of threads and with or without the search's shortcuts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "run/run_sequence.h"
#include "signals.h"
#include "synth/synthesis.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::TempDir;

// Runs the fit and synthesis inside the test process and compares results bit for bit. One helper
// turns a run into a single string of status, transcript, diagnostics and files, and the first
// test compares such strings across thread counts and settings. The second test bypasses the run
// and checks the synthesis against a plain loop written out here. The whole runs depend on the
// current directory being the temporary folder, which the test sets beforehand and restores
// afterwards.
std::string tones_with_bursts(int n, double rate) {
    return testing::point_pairs_text(
        testing::make_signal({.n = n,
                              .rate = rate,
                              .tones = {{1.3, 50, 0.2}, {0.8, 120, 1.0, 0.5, 0.25}},
                              .noise = 0.1}));
}

struct RunInput {
    std::string name;
    std::string parameters;
    std::string time_history;
};

// The folder is not passed to run_wavetrak, so the caller must already have made it the current
// directory. The status comes first in the result, where the test picks it out as the first
// character.
std::string run_in(const TempDir& dir, const RunInput& input, int threads, bool shortcuts,
                   bool fast = true) {
    // Outputs of the previous call are removed, or a run that wrote nothing could pass on files
    // left from before.
    for (const char* output : {"b.out", "error.out", "synth.out"})
        std::filesystem::remove(dir.path() / output);
    dir.write("wavetrak.in", input.parameters);
    dir.write("b.in", input.time_history);
    dir.write("a.in", input.time_history);
    testing::TestState t;
    t.settings.shortcuts = shortcuts;
    t.settings.fast = fast;
    WorkerPool pool(threads);
    int status = run_wavetrak(t.settings, pool);
    return std::to_string(status) + testing::mask_elapsed(t.transcript()) + t.diagnostics() + "|" +
           dir.read("b.out") + "|" + dir.read("error.out") + "|" + dir.read("synth.out");
}

TEST(WholeRun, SameBytesForAnyThreadCountAndWithoutShortcuts) {
    // Trial counts of 1 and 2 leave most of 8 threads without a trial. 1e999 is beyond the range
    // of a double, which ends near 1.8e308.
    const RunInput inputs[] = {
        {"bursts, an empty band", "240\n4\n50 5\n120 10\n300 20\n50 2\n",
         tones_with_bursts(6000, 2000)},
        {"one and two trials", "1\n2\n50 5\n120 10\n", tones_with_bursts(5000, 2000)},
        {"two trials", "2\n1\n50 5\n", tones_with_bursts(5000, 2000)},
        {"constant", "60\n2\n50 5\n120 10\n", "0 0.1\n1 0.1\n2 0.1\n"},
        {"no points", "60\n2\n50 5\n120 10\n", ""},
        {"an infinite time", "90\n2\n50 5\n120 10\n",
         tones_with_bursts(5000, 2000) + "1e999 0.5\n"},
    };
    TempDir dir;
    std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const RunInput& input : inputs) {
        SCOPED_TRACE(input.name);
        // The reference is one thread without shortcuts. Its status must be 0, so that the
        // comparisons are not between runs that failed alike.
        std::string expected = run_in(dir, input, 1, false);
        EXPECT_EQ(expected.substr(0, 1), "0");
        for (int threads : {1, 2, 3, 8}) {
            EXPECT_EQ(run_in(dir, input, threads, true), expected) << threads << " threads";
            EXPECT_EQ(run_in(dir, input, threads, true, false), expected)
                << threads << " threads, no fast rejection";
        }
        // Several threads without shortcuts test the threading apart from the shortcuts.
        EXPECT_EQ(run_in(dir, input, 3, false), expected);
    }
    ASSERT_EQ(chdir(previous.c_str()), 0);
}

// An empty component is skipped without its sine only where that cannot show: the error and
// the sum keep every bit the plain loop (the product of the sine and the amplitude 0, taken
// away and added) gives them, zeros' signs and not-a-numbers included.
TEST(WholeRun, EmptyComponentsChangeNoBitOfTheSynthesis) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The sine of an infinite time is not a number, and stays so when multiplied by 0. Negative
    // zeros matter because a negative sine times 0 gives -0.0, and -0.0 minus -0.0 is +0.0:
    // skipping that term would leave the sign wrong.
    const std::vector<double> times = {0.1, 0.3, 0.3, 0.7, 0.7, inf, nan, 2.0, 1e300, 0.9};
    const std::vector<double> values = {1.5, -0.0, 0.0, -0.0, nan, 2.0, 3.0, -0.0, 0.25, inf};
    const std::vector<std::vector<Component>> models = {
        {{0.0, 10.0, 0.0}},
        {{0.0, 10.0, 2.5}, {0.0, -7.0, 1.0}},
        {{0.0, 10.0, 2.5}, {0.4, 3.0, 0.2}, {0.0, 1e10, 0.0}},
        {{-0.0, 4.0, 4.0}, {0.0, 10.0, inf}},
    };
    // Comparing doubles directly would take -0.0 and 0.0 as equal and a not-a-number as unequal to
    // itself, so their bit patterns are compared.
    auto bits = [](const std::vector<double>& v) {
        std::vector<std::uint64_t> b(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<std::uint64_t>(v[i]);
        return b;
    };
    for (const std::vector<Component>& components : models) {
        std::vector<double> error = values, sums(times.size());
        synthesize(components, times, error, sums);
        std::vector<double> plain_error = values, plain_sums(times.size());
        for (std::size_t k = 0; k < times.size(); ++k) {
            double s = 0.0;
            // Terms are taken in the order of the components, since rounding makes the result
            // depend on it.
            for (const Component& c : components) {
                const double term = std::sin(times[k] * c.omega - c.phase) * c.amp;
                s = s + term;
                plain_error[k] = plain_error[k] - term;
            }
            plain_sums[k] = s;
        }
        EXPECT_EQ(bits(error), bits(plain_error)) << components.size() << " components";
        EXPECT_EQ(bits(sums), bits(plain_sums)) << components.size() << " components";
    }
}

}  // namespace
}  // namespace wavetrak
