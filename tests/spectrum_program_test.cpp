// b_wavetrak-spectrum as a user runs it, in a scratch directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "signals.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::TempDir;

std::vector<std::vector<double>> read_rows(const std::string& text, std::size_t columns) {
    std::istringstream in(text);
    std::vector<std::vector<double>> rows;
    std::vector<double> row(columns);
    while (true) {
        for (double& v : row) {
            if (!(in >> v)) return rows;
        }
        rows.push_back(row);
    }
}

TEST(SpectrumProgram, ResidualColumnsDropAtTheFittedTones) {
    TempDir dir;
    testing::copy_example(dir, "three_tones");
    const std::string spectrum = testing::tool("b_wavetrak-spectrum");
    ASSERT_EQ(testing::run_program(dir).status, 0);
    testing::ProgramResult before = testing::run_command(dir, spectrum);
    ASSERT_EQ(before.status, 0) << before.err;
    std::string text = dir.read("spectrum.out");
    std::vector<std::vector<double>> three = read_rows(text, 3);
    ASSERT_GT(three.size(), 1000u);
    // Records in the program's record format: the first two, printed again by printf.
    char first_records[200];
    std::snprintf(first_records, sizeof first_records,
                  "\n %14.7e \t %14.7e \t %14.7e\n %14.7e \t %14.7e \t %14.7e", three[0][0],
                  three[0][1], three[0][2], three[1][0], three[1][1], three[1][2]);
    EXPECT_EQ(text.substr(0, std::strlen(first_records)), first_records);
    EXPECT_EQ(three[0][0], 0.0);

    ASSERT_EQ(testing::run_command(dir, testing::tool("b_wavetrak-refine")).status, 0);
    ASSERT_EQ(testing::run_command(dir, spectrum).status, 0);
    std::vector<std::vector<double>> four = read_rows(dir.read("spectrum.out"), 4);
    ASSERT_EQ(four.size(), three.size());
    const double hz[] = {12.0, 50.0, 120.0}, amps[] = {2.0, 1.0, 0.5};
    double df = four[1][0];
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(hz[k]);
        const std::vector<double>& row = four[static_cast<std::size_t>(std::lround(hz[k] / df))];
        EXPECT_NEAR(row[1], amps[k], 0.05 * amps[k]);
        EXPECT_LT(row[2], 0.6 * row[1]);  // the search leaves part of the 50 Hz tone
        EXPECT_LT(row[3], 0.02);          // the refined model leaves noise
    }
}

TEST(SpectrumProgram, ProposalLetsTheProgramFindEveryToneOfAnOffsetSignal) {
    testing::SignalShape shape{4000, 1000.0, {{1.5, 17.0, 1.0}, {0.8, 43.0, 2.0}, {0.3, 88.0, 3.0}},
                               2.5,  0.2,    21};
    testing::Signal signal = testing::make_signal(shape);
    TempDir dir;
    dir.write("b.in", testing::point_pairs_text(signal));
    dir.write("a.in", testing::point_pairs_text(signal));
    testing::ProgramResult proposal =
        testing::run_command(dir, testing::tool("b_wavetrak-spectrum") + " --propose 3");
    ASSERT_EQ(proposal.status, 0) << proposal.err;
    EXPECT_FALSE(dir.exists("spectrum.out"));
    std::istringstream in(proposal.out);
    int trials = 0, count = 0;
    in >> trials >> count;
    EXPECT_EQ(trials, 300);
    ASSERT_EQ(count, 3);
    std::vector<double> low, high;
    for (int k = 0; k < count; ++k) {
        double centre = 0, half = 0;
        in >> centre >> half;
        low.push_back(centre - half);
        high.push_back(centre + half);
        EXPECT_LE(low[k], shape.tones[k].hz);
        EXPECT_GE(high[k], shape.tones[k].hz);
    }
    dir.write("wavetrak.in", proposal.out);
    ASSERT_EQ(testing::run_program(dir).status, 0);
    std::istringstream components(dir.read("b.out"));
    int leading = 0;
    components >> leading;
    for (int k = 0; k < count; ++k) {
        double amp = 0, omega = 0, phase = 0;
        ASSERT_TRUE(components >> amp >> omega >> phase);
        EXPECT_GT(amp, 0.0) << k;
        EXPECT_NEAR(omega / (2 * std::numbers::pi), shape.tones[k].hz, high[k] - low[k]) << k;
    }
    // The trial count comes from an existing wavetrak.in.
    dir.write("wavetrak.in", "1234\n1\n5 1\n");
    testing::ProgramResult again =
        testing::run_command(dir, testing::tool("b_wavetrak-spectrum") + " --propose 1");
    EXPECT_EQ(again.out.substr(0, 7), "1234\n1\n");
}

TEST(SpectrumProgram, FollowsTheCommandLineConventions) {
    TempDir dir;
    const std::string spectrum = testing::tool("b_wavetrak-spectrum");
    testing::expect_command_cases(
        dir, spectrum,
        {
            {"--help", 0, "--propose", ""},
            {"--version", 0, "b_wavetrak-spectrum 1.1", ""},
            {"--propose 0", 2, "", "--help"},
            {"--propose many", 2, "",
             "--propose takes a whole number of peaks from 1 to 1999, "
             "or auto, not many"},
            {"--max-frequency -5", 2, "", "--help"},
            {"--max-frequency 0", 2, "", "--max-frequency takes a frequency above 0 Hz, not 0\n"},
            {"--what", 2, "", "--help"},
            {"", 1, "", "b.in: No such file or directory"},
        });
    // --max-frequency ends the grid there; without b.out there is no residual column.
    testing::SignalShape shape{500, 100.0, {{1.0, 5.0, 0.0}}, 0.0, 0.0, 1};
    dir.write("b.in", testing::point_pairs_text(testing::make_signal(shape)));
    testing::ProgramResult r = testing::run_command(dir, spectrum + " --max-frequency 20");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "b_wavetrak-spectrum: there is no ./b.out: the spectrum of b.in alone (run "
              "b_wavetrak for the residual's)\n");
    std::istringstream first_record(dir.read("spectrum.out").substr(1, 80));
    std::string first_line;
    std::getline(first_record, first_line);
    EXPECT_EQ(read_rows(first_line, 3).size(), 0u) << first_line;
    std::vector<std::vector<double>> rows = read_rows(dir.read("spectrum.out"), 2);
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.back()[0], 20.0);
    EXPECT_GT(rows.back()[0], 20.0 - 2 * rows[1][0]);

    // A value beyond the double range: no spectrum, and a message naming the point.
    dir.write("b.in", "0 1\n1 1e999\n2 0\n");
    r = testing::run_command(dir, spectrum + " --propose 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("b.in: line 2: point 2 (1, inf) is not a finite number"),
              std::string::npos)
        << r.err;
}

// Both companions read b.in as the program does and refuse what no spectrum or fit can use,
// naming the line; the program itself only says so (its transcript and files stay as they are).
TEST(CompanionInput, RecordsNoSpectrumOrFitCanUseAreRefusedWithTheirLine) {
    struct Case {
        const char* name;
        std::string signal;
        std::string message;
    } cases[] = {
        {"shuffled times", "0 1\n0.002 0\n0.001 1\n0.003 0\n0.004 1\n0.005 0\n",
         "b.in: line 3: the times must increase, but point 3 (time 0.001) does not come after "
         "point 2 (time 0.002), and 1 point out of order in all"},
        {"a repeated time", "0 1\n0.001 0\n0.001 1\n0.002 0\n0.003 1\n0.004 0\n",
         "b.in: line 3: the times must increase, but point 3 (time 0.001)"},
        {"a value whose square overflows", "0 1\n0.001 0\n0.002 1e300\n0.003 0\n0.004 1\n",
         "b.in: line 3: the value 1e+300 of point 3 is so large that its square overflows"},
        {"one point", "0 1\n", "b.in: 1 point: the sample rate needs at least 2 points"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("wavetrak.in", "300\n1\n100 20\n");
        dir.write("b.in", c.signal);
        dir.write("b.out", "0\n 1 628.3185 0\n");
        for (const char* program : {"b_wavetrak-spectrum", "b_wavetrak-refine"}) {
            SCOPED_TRACE(program);
            testing::ProgramResult r = testing::run_command(dir, testing::tool(program));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        testing::ProgramResult r =
            testing::run_command(dir, testing::tool("b_wavetrak-spectrum") + " --propose 1");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(dir.exists("spectrum.out"));
        EXPECT_FALSE(dir.exists("refined.csv"));
    }
    // The program fits what it read and says what makes its figures meaningless.
    TempDir dir;
    dir.write("wavetrak.in", "10\n1\n100 20\n");
    dir.write("b.in", "0 1\n0.001 0\n0.002 1e300\n0.003 0\n");
    dir.write("a.in", "0 1\n");
    testing::ProgramResult r = testing::run_program(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("b_wavetrak: b.in: line 3: the value 1e+300 of point 3 is so large that "
                         "its square overflows"),
              std::string::npos)
        << r.err;
}

// A refinement of an earlier record is left out of the spectrum, with a word, once b.in or
// b.out has changed; one of the record beside it is used.
TEST(SpectrumProgram, LeavesOutARefinementOfOtherInputs) {
    TempDir dir;
    testing::copy_example(dir, "three_tones");
    ASSERT_EQ(testing::run_program(dir).status, 0);
    ASSERT_EQ(testing::run_command(dir, testing::tool("b_wavetrak-refine")).status, 0);
    const std::string spectrum = testing::tool("b_wavetrak-spectrum");
    testing::ProgramResult r = testing::run_command(dir, spectrum);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The columns of spectrum.out's first record.
    auto columns = [&dir] {
        std::istringstream first(dir.read("spectrum.out").substr(1, 80));
        std::string line;
        std::getline(first, line);
        std::istringstream fields(line);
        int n = 0;
        for (double v = 0; fields >> v;) ++n;
        return n;
    };
    EXPECT_EQ(columns(), 4);

    testing::SignalShape other{1000, 500.0, {{1.0, 33.0, 0.0}}, 0.0, 0.1, 5};
    // A new record and its fit: the refinement of the earlier one stays beside them.
    dir.write("b.in", testing::point_pairs_text(testing::make_signal(other)));
    dir.write("a.in", dir.read("b.in"));
    ASSERT_EQ(testing::run_program(dir).status, 0);
    r = testing::run_command(dir, spectrum);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("refined.csv was not made from the b.in and b.out beside it (they "
                         "changed since); left out"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("refined model"), std::string::npos) << r.out;
    EXPECT_EQ(columns(), 3);
}

// A trend leaks into the lowest frequencies; a proposal of one band is still the tone (a line
// fitted to the leakage walks below 1/T, where a record holds less than a cycle, or stands out
// less than the tone), and so it is where --detrend 2 takes out the refinement's polynomial
// first.
TEST(SpectrumProgram, PassesOverATrendsLeakageAtTheLowestFrequencies) {
    TempDir dir;
    testing::SignalShape shape{1000, 50.0, {{0.5, 5.0, 0.2}}, 0.0, 0.05, 8};
    testing::Signal signal = testing::make_signal(shape);
    for (std::size_t i = 0; i < signal.times.size(); ++i) {
        const double x = (signal.times[i] - 10.0) / 10.0;
        signal.values[i] += 3.0 * x + 2.0 * x * x;
    }
    dir.write("b.in", testing::point_pairs_text(signal));
    const std::string spectrum = testing::tool("b_wavetrak-spectrum");
    auto proposed_centre = [&](const std::string& options) {
        testing::ProgramResult r = testing::run_command(dir, spectrum + " --propose 1" + options);
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        double trials = 0, count = 0, centre = 0, half_width = 0;
        in >> trials >> count >> centre >> half_width;
        return centre;
    };
    EXPECT_NEAR(proposed_centre(""), 5.0, 0.05);
    EXPECT_NEAR(proposed_centre(" --detrend 2"), 5.0, 0.05);
}

// A proposal written to the parameter file it reads keeps its trial count; a proposal that
// the shell would write over that file is refused before anything is written.
TEST(SpectrumProgram, ProposalsAreWrittenSafely) {
    TempDir dir;
    testing::SignalShape shape{800, 200.0, {{1.0, 21.0, 0.3}}, 0.0, 0.05, 2};
    dir.write("b.in", testing::point_pairs_text(testing::make_signal(shape)));
    dir.write("wavetrak.in", "777\n1\n20 2\n");
    const std::string spectrum = testing::tool("b_wavetrak-spectrum");
    testing::ProgramResult r =
        testing::run_command(dir, spectrum + " --propose 1 --output wavetrak.in");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("wavetrak.in").substr(0, 6), "777\n1\n");

    r = testing::run_command(dir, "{ " + spectrum + " --propose 1 > wavetrak.in; }");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("use --output wavetrak.in"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("wavetrak.in"), "");
    // ">>" keeps the file but would append a second parameter file to it: refused, untouched.
    dir.write("wavetrak.in", "777\n1\n20 2\n");
    r = testing::run_command(dir, "{ " + spectrum + " --propose 1 >> wavetrak.in; }");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("standard output is appended to ./wavetrak.in"), std::string::npos)
        << r.err;
    EXPECT_EQ(dir.read("wavetrak.in"), "777\n1\n20 2\n");
    dir.write("wavetrak.in", "");
    // No temporary file is left behind: b.in, wavetrak.in and the proposal's model.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        files += entry.path().filename().string()[0] == '.' ? 100 : 1;
    }
    EXPECT_EQ(files, 3);
    EXPECT_TRUE(dir.exists("proposal.csv"));

    // Nothing to propose (no line above --min-frequency, or none significant): status 1, and the
    // parameter file stays as it was.
    dir.write("wavetrak.in", "777\n1\n20 2\n");
    for (const char* options :
         {" --propose auto --min-frequency 150", " --propose 2 --min-frequency 99.99"}) {
        SCOPED_TRACE(options);
        r = testing::run_command(dir, spectrum + options + " --output wavetrak.in");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
        EXPECT_EQ(dir.read("wavetrak.in"), "777\n1\n20 2\n");
    }
}

}  // namespace
}  // namespace wavetrak
