/*
 * Checks the readers of the parameter and time history files and the sampling figures derived from
 * what they read. The table tests write a case's text to a temporary input, run the reader on it
 * and compare the stored numbers with the expected ones, along with the diagnostics and, for
 * parameters, the transcript. Long time histories are checked against a plain loop that reads one
 * pair at a time, whose result is the reference for the reader that shares its work among a pool's
 * workers. A TestState holds the settings, tables and captured output of a single run, so a fresh
 * one is made for each reading.
 */
#include "run/search_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formats/numeric_reader.h"
#include "formats/parameter_file.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"
#include "pool/worker_pool.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::input_file;
using testing::rest_of;
using testing::TestState;

// Expected band edges in Hz: the file gives a centre and a half width, so "12 2" becomes 10 to 14.
struct Edges {
    double low;
    double high;
};

struct ParameterCase {
    std::string name;
    std::string text;
    int n_trials;
    // The count as the file gives it, which may be negative; the test compares the bands read with
    // this value raised to at least 0.
    int n_cases;
    std::vector<Edges> bands;  // cases 1..n_cases
    // Comes from the centres, not the upper edges: 50 for the band 45 to 55, and 0 when no centre
    // is above 0.
    double f_max;
    bool diagnosed;  // whether a line goes to the diagnostics
};

// Integer counts stop at the first character that cannot belong to them, so "3e2" gives 3 trials
// and leaves "e2" to spoil the case count. In "case count 3.0" the first pair becomes .0 and 12,
// giving -12 to 12; the next centre is 2 and the half width 12 is kept, giving -10 to 14 twice.
const std::vector<ParameterCase> parameter_cases = {
    {"plain", "300\n2\n12.0 2.0\n50 5\n", 300, 2, {{10, 14}, {45, 55}}, 50, false},
    {"one line", "300 2 12 2 50 5", 300, 2, {{10, 14}, {45, 55}}, 50, false},
    // The fraction stays behind and the case count cannot be read: no cases.
    {"trial count 300.0", "300.0\n1\n12 2\n", 300, 0, {}, 0, true},
    {"trial count 3e2", "3e2\n1\n12 2\n", 3, 0, {}, 0, true},
    // The .0 left behind is read as the first centre, and every value moves one place.
    {"case count 3.0", "300\n3.0\n12 2\n", 300, 3, {{-12, 12}, {-10, 14}, {-10, 14}}, 2, true},
    // Pairs cut short keep the values last read; none read gives 0 to 0 Hz.
    {"pairs cut short", "10\n3\n12 2\n20", 10, 3, {{10, 14}, {18, 22}, {18, 22}}, 20, true},
    {"no pairs", "10\n2\n", 10, 2, {{0, 0}, {0, 0}}, 0, true},
    {"centres not positive", "10\n2\n-5 1\n0 1\n", 10, 2, {{-6, -4}, {-1, 1}}, 0, false},
    {"empty file", "", 0, 0, {}, 0, true},
    {"negative case count", "10\n-3\n12 2\n", 10, -3, {}, 0, false},
};

// Runs each row of the table through read_parameters and checks the values, whether a diagnostic
// appears, and the exact prompts in the transcript.
TEST(ReadParameters, ReadsCountsAndBands) {
    for (const ParameterCase& c : parameter_cases) {
        SCOPED_TRACE(c.name);
        TestState t;
        std::FILE* file = input_file(c.text);
        const Parameters read =
            read_parameters(file, "wavetrak.in", t.settings.transcript, t.settings.diagnostics);
        std::fclose(file);
        EXPECT_EQ(read.n_trials, c.n_trials);
        EXPECT_EQ(read.n_cases(), std::max(c.n_cases, 0));
        // An assertion, not an expectation, because the loop below indexes both vectors by the
        // same k.
        ASSERT_EQ(read.bands.size(), c.bands.size());
        for (std::size_t k = 0; k < c.bands.size(); ++k) {
            // Exact comparison works here because the centres and half widths are small whole
            // numbers, whose sums and differences a double holds without rounding.
            EXPECT_EQ(read.bands[k].low(), c.bands[k].low) << "case " << k + 1;
            EXPECT_EQ(read.bands[k].high(), c.bands[k].high) << "case " << k + 1;
        }
        EXPECT_EQ(read.f_max, c.f_max);
        EXPECT_EQ(t.diagnostics().empty(), !c.diagnosed) << t.diagnostics();
        // The transcript gets one newline per case, even for a case whose pair was missing. The
        // lower limit of 0 matters: a count of -3 cast to size_t would ask for an enormous string.
        std::string newlines(static_cast<std::size_t>(std::max(c.n_cases, 0)), '\n');
        EXPECT_EQ(t.transcript(),
                  "\n\n Enter the number of trials per frequency. \n"
                  "\n\n Enter the number of frequencies. \n" +
                      newlines);
    }
}

// Asks for more cases than max_cases and expects the surplus to be dropped with a diagnostic that
// quotes the number asked for.
TEST(ReadParameters, ReadsAtMostTheBandTable) {
    std::string text = "10\n2500\n";
    // Pair k has centre k and half width 1, so the last band kept tells how many pairs were taken:
    // its low edge must be max_cases - 1.
    for (int k = 1; k <= 2500; ++k) text += std::to_string(k) + " 1\n";
    TestState t;
    std::FILE* file = input_file(text);
    const Parameters read =
        read_parameters(file, "wavetrak.in", t.settings.transcript, t.settings.diagnostics);
    std::fclose(file);
    EXPECT_EQ(read.n_cases(), max_cases);
    EXPECT_EQ(read.bands.back().low(), max_cases - 1);
    EXPECT_EQ(read.f_max, max_cases);
    EXPECT_NE(t.diagnostics().find("2500 frequency cases"), std::string::npos);
}

struct Point {
    double time;
    double amplitude;
};

struct HistoryCase {
    std::string name;
    std::string text;
    // The points that must be kept, including those read before a failure.
    std::vector<Point> points;
    std::string diagnostic;  // a text the diagnostics line must hold, or empty for none
};

// A time without an amplitude is kept with amplitude 0, silently at the end of the file but with a
// diagnostic when stray text follows, as in "2 columns". Columns in the messages count from 1: in
// "0.1 2;" the semicolon is at column 6.
const std::vector<HistoryCase> history_cases = {
    {"pairs", "0 1\n0.1 2\n0.2 3\n", {{0, 1}, {0.1, 2}, {0.2, 3}}, ""},
    {"crlf", "0 1\r\n0.1 2\r\n0.2 3\r\n", {{0, 1}, {0.1, 2}, {0.2, 3}}, ""},
    {"spread over lines", "0 1 0.1\n2\n\n0.2\n 3", {{0, 1}, {0.1, 2}, {0.2, 3}}, ""},
    {"last line a time only", "0 1\n0.1 2\n0.2\n", {{0, 1}, {0.1, 2}, {0.2, 0}}, ""},
    {"header of words",
     "time amplitude\n0 1\n",
     {},
     "line 1, column 1: reading stopped at \"time amplitude\""},
    {"header starting with a number", "2 columns\n0 1\n", {{2, 0}}, "line 1, column 3"},
    {"stray text",
     "0 1\n0.1 2;\n0.2 3\n",
     {{0, 1}, {0.1, 2}},
     "line 2, column 6: reading stopped at \";\", which is not a number; 2 points kept"},
    {"decimal comma", "0 1,5\n", {{0, 1}}, "\",5\""},
    {"empty", "", {}, ""},
};

// Compares the returned count, the table and the diagnostics line for each short file; line breaks
// carry no meaning, so pairs may be spread over lines.
TEST(ReadTimeHistory, ReadsPairsUntilTheFirstFailure) {
    for (const HistoryCase& c : history_cases) {
        SCOPED_TRACE(c.name);
        TestState t;
        std::FILE* file = input_file(c.text);
        PointTable& points = t.input.points;
        EXPECT_EQ(read_point_pairs(file, "b.in", t.settings.diagnostics, points),
                  static_cast<int>(c.points.size()));
        std::fclose(file);
        ASSERT_EQ(points.size(), c.points.size());
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_EQ(points.times()[i], c.points[i].time);
            EXPECT_EQ(points.values()[i], c.points[i].amplitude);
        }
        if (c.diagnostic.empty()) {
            EXPECT_EQ(t.diagnostics(), "");
        } else {
            EXPECT_NE(t.diagnostics().find(c.diagnostic), std::string::npos) << t.diagnostics();
            // With a start position of 0, rfind can match at the very beginning alone, so this
            // tests for a prefix.
            EXPECT_EQ(t.diagnostics().rfind("b_wavetrak: b.in: ", 0), 0u);
        }
    }
}

// Two lines more than the table holds; since line i has time i, the last time kept must equal
// max_points.
TEST(ReadTimeHistory, HoldsAtMost199999Points) {
    std::string text;
    for (int i = 1; i <= max_points + 2; ++i) text += std::to_string(i) + " 1\n";
    TestState t;
    std::FILE* file = input_file(text);
    EXPECT_EQ(read_point_pairs(file, "b.in", t.settings.diagnostics, t.input.points), max_points);
    std::fclose(file);
    EXPECT_EQ(t.input.points.times().back(), max_points);
    EXPECT_NE(t.diagnostics().find("only the first 199999 points"), std::string::npos);
}

// The boundary next to the test above: the table is full, but just a newline is left in the file,
// which must not be reported as points dropped.
TEST(ReadTimeHistory, ExactlyFullFileGivesNoDiagnostic) {
    std::string text;
    for (int i = 1; i <= max_points; ++i) text += std::to_string(i) + " 1\n";
    TestState t;
    std::FILE* file = input_file(text);
    EXPECT_EQ(read_point_pairs(file, "b.in", t.settings.diagnostics, t.input.points), max_points);
    std::fclose(file);
    EXPECT_EQ(t.diagnostics(), "");
}

// On Linux a directory can be opened for reading but a read from it fails, which gives a stream
// error without special hardware. The stream must stay open until report_read_error has looked at
// it.
TEST(ReadTimeHistory, ReportsAReadErrorThatIsNotTheEnd) {
    testing::TempDir dir;
    std::FILE* directory = std::fopen(dir.path().c_str(), "rb");
    ASSERT_NE(directory, nullptr);
    TestState t;
    read_point_pairs(directory, "b.in", t.settings.diagnostics, t.input.points);
    EXPECT_TRUE(report_read_error(t.settings.diagnostics, directory, "b.in"));
    std::fclose(directory);
    EXPECT_NE(t.diagnostics().find("error reading b.in"), std::string::npos);
}

// The pairs of `text` read one pair after another straight from the file: how a long file
// read a stretch at a time must come out, the table, the diagnostics and where the file is left.
struct PairReading {
    std::vector<double> times;
    std::vector<double> values;
    std::string diagnostics;
    std::string rest;
};

// The reference reading: one read_numbers call per pair until the capacity, a failure or the end
// of the file.
PairReading read_pair_after_pair(const std::string& text, std::size_t capacity) {
    TestState t;
    std::FILE* file = input_file(text);
    PairReading reading;
    while (reading.times.size() < capacity) {
        // Set to 0 anew for each pair, so a lone time is stored with value 0 and not with the
        // value of the pair before.
        double time = 0.0;
        double value = 0.0;
        double* const point[] = {&time, &value};
        const int result = read_numbers(file, point);
        // A result of one number does not end the loop here: the time is kept, and the next call
        // meets the end or the stray text.
        if (result == 0 || result == end_of_input) break;
        reading.times.push_back(time);
        reading.values.push_back(value);
    }
    // Must come before rest_of, which reads on from where the loop stopped and would move the file
    // away from that place.
    report_loop_end(t.settings.diagnostics, file, "b.in", static_cast<long>(reading.times.size()),
                    static_cast<long>(capacity), "points");
    reading.diagnostics = t.diagnostics();
    reading.rest = rest_of(file);
    std::fclose(file);
    return reading;
}

// Reads the same text through read_point_pairs with the pool's runner, into a table of the given
// capacity. The members of the result are initialised in order, so the diagnostics are taken
// before rest_of consumes the file.
PairReading read_in_stretches(const std::string& text, std::size_t capacity, WorkerPool& pool) {
    TestState t;
    std::FILE* file = input_file(text);
    PointTable points(capacity);
    auto run_jobs = pool.runner();
    const int n =
        read_point_pairs(file, "b.in", t.settings.diagnostics, points, JobRunner(run_jobs));
    EXPECT_EQ(static_cast<std::size_t>(n), points.size());
    PairReading reading{{points.times().begin(), points.times().end()},
                        {points.values().begin(), points.values().end()},
                        t.diagnostics(),
                        rest_of(file)};
    std::fclose(file);
    return reading;
}

// Long files, past the stretches and the large-page size, with the turns a file can take in
// the middle of a stretch, at its end or across its parts.
TEST(ReadTimeHistory, LongFilesReadAsPairAfterPair) {
    std::mt19937_64 engine(41);
    std::uniform_real_distribution<double> uniform(-1e3, 1e3);
    // Appends whole lines until the text has at least the given number of bytes, so it ends with a
    // newline. The formats mix tabs, CRLF, plus signs and a capital E.
    auto printed_pairs = [&](std::size_t bytes) {
        std::string text;
        char line[96];
        const char* formats[] = {"%.7e %.7e\n", "%.17g\t%.3f\r\n", "%g %+.12E\n"};
        while (text.size() < bytes) {
            // The order in which the arguments draw from the engine is unspecified, so the text
            // may differ between compilers; the test holds regardless, since both readers get the
            // same string.
            std::snprintf(line, sizeof line, formats[engine() % 3], uniform(engine),
                          uniform(engine) * 1e-5);
            text += line;
        }
        return text;
    };
    // Two bytes per number, the shortest form possible: 3 MiB hold 1572864 numbers or 786432
    // pairs, well past max_points.
    std::string dense;
    for (int i = 0; dense.size() < (std::size_t{3} << 20); ++i)
        dense += std::to_string(i % 10) + " ";
    const std::string pairs = printed_pairs(std::size_t{3} << 20);
    struct LongCase {
        std::string name;
        std::string text;
        std::size_t capacity;
    };
    // The stray characters are placed by byte offset, so they may fall inside a number. The
    // 300001-digit number with exponent -300000 is simply 1, but its text is longer than 256 KiB.
    // In "7 8 9 end" the 9 is a lone time. The last case sets the capacity to the number of lines,
    // so the blank lines after them must not count as further points.
    const std::vector<LongCase> cases = {
        {"printed pairs", pairs, max_points},
        {"one digit numbers, more than a part holds", dense, max_points},
        {"a lone time at the end", pairs + "1.5\n", max_points},
        {"stray text early", pairs.substr(0, 70001) + "x" + pairs.substr(70001), max_points},
        {"stray text near a stretch's end", pairs.substr(0, (1 << 18) - 3) + ";" + pairs,
         max_points},
        {"stray text late, after an odd count", pairs + "7 8 9 end of data 10 11", max_points},
        {"numbers no stretch can hold",
         pairs.substr(0, 5000) + "\n1" + std::string(300000, '0') + "e-300000 2\n" +
             pairs.substr(0, 5000),
         max_points},
        {"out of the double range", pairs.substr(0, 400000) + " 1e400 -1e-400\n" + pairs,
         max_points},
        {"more than the capacity", pairs, 50000},
        {"the capacity exactly", pairs + "\n \n",
         static_cast<std::size_t>(std::count(pairs.begin(), pairs.end(), '\n'))},
    };
    // Two pool sizes, because the result must not depend on how the work is divided.
    WorkerPool one(1);
    WorkerPool two(2);
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PairReading expected = read_pair_after_pair(c.text, c.capacity);
        for (WorkerPool* pool : {&one, &two}) {
            const PairReading read = read_in_stretches(c.text, c.capacity, *pool);
            ASSERT_EQ(read.times.size(), expected.times.size());
            for (std::size_t i = 0; i < read.times.size(); ++i) {
                // Compares bits because == would take -0.0 for 0.0, which matters for -1e-400, and
                // would reject equal NaNs.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(read.times[i]),
                          std::bit_cast<std::uint64_t>(expected.times[i]))
                    << "time " << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(read.values[i]),
                          std::bit_cast<std::uint64_t>(expected.values[i]))
                    << "value " << i;
            }
            EXPECT_EQ(read.diagnostics, expected.diagnostics);
            EXPECT_EQ(read.rest, expected.rest);
        }
    }
}

// The step is sample_rate / (f_max * 16), cut to a whole number and held within 1 to 10: 110.4 /
// 16 = 6.9 gives 6, and 800 / 16 = 50 gives 10. The limits must apply to the double, since
// converting one outside the int range is undefined. Infinite, NaN and negative quotients give 1,
// including 1e300 / 1.6e-299, which overflows to infinity, while the finite 1e20 / 16 gives 10.
TEST(TrialStep, IsLimitedBeforeConversion) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct StepCase {
        double sample_rate;
        double f_max;
        int dr;
    };
    const StepCase cases[] = {
        {800, 10, 5},  {800, 100, 1}, {800, 1, 10},       {110.4, 1, 6}, {32, 1, 2},
        {31.9, 1, 1},  {160, 1, 10},  {175, 1, 10},       {800, 0, 1},   {-800, 10, 1},
        {-inf, 10, 1}, {nan, 10, 1},  {1e300, 1e-300, 1}, {1e20, 1, 10}, {800, -5, 1},
    };
    for (const StepCase& c : cases) {
        EXPECT_EQ(trial_step(c.sample_rate, c.f_max), c.dr)
            << c.sample_rate << " / (" << c.f_max << " * 16)";
    }
}

// Five times from 0 to 0.005 make 4 steps, so the rate is 4 / 0.005 = 800 and dr is 800 / (10 *
// 16) = 5. With no points or one point the rate is not finite, and dr must still come out as 1.
TEST(DeriveSampling, UsesTheFirstAndLastTimes) {
    struct SamplingCase {
        std::vector<double> times;
        double f_max;
        std::string printed;
    };
    const SamplingCase cases[] = {
        {{0, 0.00125, 0.0025, 0.00375, 0.005}, 10, "\n sample rate =        800  dr= 5 \n"},
        {{}, 10, "\n sample rate =       -inf  dr= 1 \n"},
        {{3}, 10, "\n sample rate =       -nan  dr= 1 \n"},
    };
    for (const SamplingCase& c : cases) {
        TestState t;
        // The times go straight into the table's slots, and resize then sets how many of them
        // count. The values are left alone, as the expected figures rest on the times and f_max.
        std::copy(c.times.begin(), c.times.end(), t.input.points.time_slots().begin());
        t.input.points.resize(c.times.size());
        t.input.parameters.f_max = c.f_max;
        derive_sampling(t.input, t.settings.transcript);
        EXPECT_EQ(t.transcript(), c.printed);
    }
}

}  // namespace
}  // namespace wavetrak
