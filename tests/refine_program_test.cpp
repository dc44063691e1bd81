// b_wavetrak-refine as a user runs it: after the program, in a scratch directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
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

struct Row {
    std::string name;
    std::vector<double> numbers;  // amp, amp_sd, freq_hz, freq_hz_sd, phase, phase_sd, snr
    std::string note;
};

std::vector<Row> read_csv(const std::string& text, std::string& header) {
    std::istringstream in(text);
    std::getline(in, header);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        Row row;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, row.name, ',');
        for (int i = 0; i < 7 && std::getline(fields, field, ','); ++i) {
            row.numbers.push_back(field.empty() ? std::nan("") : std::stod(field));
        }
        std::getline(fields, row.note);
        rows.push_back(row);
    }
    return rows;
}

TEST(RefineProgram, FindsEveryToneOfTheOffsetSignalThatTheSearchLeavesAtZero) {
    testing::SignalShape shape{4000, 1000.0, {{1.5, 17.0, 1.0}, {0.8, 43.0, 2.0}, {0.3, 88.0, 3.0}},
                               2.5,  0.2,    21};
    testing::Signal signal = testing::make_signal(shape);
    TempDir dir;
    dir.write("wavetrak.in", "300\n3\n17 2\n43 3\n88 4\n");
    dir.write("b.in", testing::point_pairs_text(signal));
    dir.write("a.in", testing::point_pairs_text(signal));
    ASSERT_EQ(testing::run_program(dir).status, 0);
    testing::ProgramResult refined = testing::run_command(dir, testing::tool("b_wavetrak-refine"));
    ASSERT_EQ(refined.status, 0) << refined.err;
    EXPECT_NE(refined.out.find("converged"), std::string::npos);

    std::string header;
    std::vector<Row> rows = read_csv(dir.read("refined.csv"), header);
    EXPECT_EQ(header,
              "component,amp,amp_sd,freq_hz,freq_hz_sd,phase,phase_sd,snr,note,inputs,noise_factor,"
              "epoch,decay,decay_sd,zeta,zeta_sd,q,q_sd,fap");
    ASSERT_EQ(rows.size(), 4u);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("component " + std::to_string(k + 1));
        EXPECT_EQ(rows[k].name, std::to_string(k + 1));
        const testing::Tone& t = shape.tones[k];
        EXPECT_LE(std::abs(rows[k].numbers[0] - t.amp), 3.0 * rows[k].numbers[1]);
        EXPECT_LE(std::abs(rows[k].numbers[2] - t.hz), 3.0 * rows[k].numbers[3]);
    }
    EXPECT_EQ(rows[3].name, "offset");
    EXPECT_LE(std::abs(rows[3].numbers[0] - 2.5), 3.0 * rows[3].numbers[1]);
    EXPECT_NE(dir.read("refined.csv").find("\noffset,"), std::string::npos);
    EXPECT_EQ(dir.read("refined.csv")
                      .substr(dir.read("refined.csv").rfind("offset"))
                      .find(",,,,,,,b.in:") != std::string::npos,
              true);

    // The refined outputs at a.in's times, in the records of synth.out: the refined synthesis
    // plus the refined error gives a.in back.
    std::istringstream synth(dir.read("refined_synth.out")), error(dir.read("refined_error.out"));
    EXPECT_EQ(dir.read("refined_synth.out").substr(0, 3), "\n  ");
    double ts, s, te, e;
    std::size_t i = 0;
    double worst = 0.0;
    while (synth >> ts >> s && error >> te >> e) {
        ASSERT_LT(i, signal.times.size());
        EXPECT_EQ(ts, te);
        worst = std::max(worst, std::abs(s + e - signal.values[i]));
        ++i;
    }
    EXPECT_EQ(i, signal.times.size());
    EXPECT_LT(worst, 1e-6);

    // refined.csv names the inputs it was fitted to; --check holds them against those beside it.
    const std::string check = testing::tool("b_wavetrak-refine") + " --check";
    EXPECT_EQ(testing::run_command(dir, check).status, 0);
    dir.write("b.out", dir.read("b.out") + " ");
    testing::ProgramResult changed = testing::run_command(dir, check);
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.err.find("refined.csv was not made from the b.in and b.out beside it (they "
                               "changed since); run b_wavetrak-refine"),
              std::string::npos)
        << changed.err;
}

TEST(RefineProgram, ThreeTonesExampleHoldsItsTrueAmplitudesWithinThreeDeviations) {
    TempDir dir;
    testing::copy_example(dir, "three_tones");
    ASSERT_EQ(testing::run_program(dir).status, 0);
    testing::ProgramResult refined = testing::run_command(dir, testing::tool("b_wavetrak-refine"));
    ASSERT_EQ(refined.status, 0) << refined.err;
    std::string header;
    std::vector<Row> rows = read_csv(dir.read("refined.csv"), header);
    const double amps[] = {2.0, 1.0, 0.5};
    const double hz[] = {12.0, 50.0, 120.0};
    ASSERT_EQ(rows.size(), 4u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_LE(std::abs(rows[k].numbers[0] - amps[k]), 3.0 * rows[k].numbers[1]) << k;
        EXPECT_NEAR(rows[k].numbers[2], hz[k], 0.01) << k;
    }
}

TEST(RefineProgram, FollowsTheCommandLineConventions) {
    TempDir dir;
    const std::string refine = testing::tool("b_wavetrak-refine");
    testing::expect_command_cases(dir, refine,
                                  {
                                      {"--help", 0, "Usage:", ""},
                                      {"-h", 0, "--hold-frequencies", ""},
                                      {"--version", 0, "b_wavetrak-refine 1.1", ""},
                                      {"--frobnicate", 2, "", "--help"},
                                      {". extra", 2, "", "--help"},
                                      {"no-such-dir", 1, "", "no-such-dir: no such directory"},
                                      {"", 1, "", "wavetrak.in: No such file or directory"},
                                  });
    // Too few points for the parameters: status 1 and a message.
    dir.write("wavetrak.in", "300\n1\n1 0.5\n");
    dir.write("b.in", "0 0\n1 1\n2 0\n");
    testing::ProgramResult r = testing::run_command(dir, refine);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "b_wavetrak-refine: ./b.out: no such file: the refinement starts from b_wavetrak's "
              "fit; run b_wavetrak first\n");
    dir.write("b.out", "0\n 1 6.283185 0\n");
    r = testing::run_command(dir, refine);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("more points than parameters"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.exists("refined.csv"));

    // A value beyond the double range reads as an infinity: no fit, and a message naming it.
    dir.write("b.in", "0 0\n1 1\n2 1e999\n3 0\n4 1\n5 0\n6 1\n7 0\n");
    dir.write("b.out", "0\n 1 6.283185 0\n");
    r = testing::run_command(dir, refine);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("b.in: line 3: point 3 (2, inf) is not a finite number"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(dir.exists("refined.csv"));
}

// A fit is refined only beside the data it was made of: b.out older than b.in, or holding fewer
// components than wavetrak.in has bands, is refused by the refinement and the spectrum alike,
// each naming the command to run.
TEST(RefineProgram, RefusesAFitOfOtherDataOrCutShort) {
    TempDir dir;
    testing::copy_example(dir, "three_tones");
    ASSERT_EQ(testing::run_program(dir).status, 0);
    const std::string refine = testing::tool("b_wavetrak-refine");
    const std::string spectrum = testing::tool("b_wavetrak-spectrum");
    testing::ProgramResult r = testing::run_command(dir, refine + " > /dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    r = testing::run_command(dir, refine + " --check");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "./refined.csv was made from the b.in and b.out beside it\n");

    const std::filesystem::path fit = dir.path() / "b.out";
    std::filesystem::last_write_time(
        fit, std::filesystem::last_write_time(dir.path() / "b.in") - std::chrono::seconds(5));
    const std::string older =
        "./b.out is older than ./b.in: its components were fitted to other data; run b_wavetrak "
        "again\n";
    for (const std::string& program : {refine, spectrum}) {
        r = testing::run_command(dir, program);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(older), std::string::npos) << r.err;
    }
    std::filesystem::last_write_time(fit, std::filesystem::file_time_type::clock::now());
    dir.write("wavetrak.in", "2000\n4\n12 3\n50 5\n120 10\n200 5\n");
    r = testing::run_command(dir, refine);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("./b.out holds 3 components where wavetrak.in has 4 bands"),
              std::string::npos)
        << r.err;
}

// The drift example refined with its trend: the refined synthesis at a.in's times (the clean
// signal) differs from it by far less than the noise of b.in, so the trend is evaluated about
// the record's middle and over its half span, as it was fitted.
TEST(RefineProgram, TheRefinedSynthesisHoldsTheTrend) {
    TempDir dir;
    testing::copy_example(dir, "drift");
    ASSERT_EQ(testing::run_program(dir).status, 0);
    const testing::ProgramResult r =
        testing::run_command(dir, testing::tool("b_wavetrak-refine") + " --trend 2");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(dir.read("refined_error.out"));
    double t = 0, e = 0, ss = 0;
    int n = 0;
    while (in >> t >> e) {
        ss += e * e;
        ++n;
    }
    ASSERT_EQ(n, 3000);
    EXPECT_LT(std::sqrt(ss / n), 0.05);  // b.in's noise is 0.2
}

// The fields of each line of a CSV file, the header's included; a field in double quotes may
// hold commas.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        rows.emplace_back(1);
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                rows.back().emplace_back();
            } else {
                rows.back().back() += c;
            }
        }
    }
    return rows;
}

// The bundled chain of three masses, four sensors: the search on the first channel, then the
// channels together. Each mode's frequency, decay and shape (signed ratio against channel 1)
// within four deviations of the eigenproblem's modes written beside the example; the node of
// the second mode at the middle mass has no phase; the MAC's diagonal is 1; every channel's
// refined.csv holds the shared frequencies.
TEST(RefineProgram, FitsTheChainsChannelsTogether) {
    TempDir dir;
    std::filesystem::copy(std::filesystem::path(WAVETRAK_SOURCE_DIR) / "examples" / "chain",
                          dir.path(), std::filesystem::copy_options::recursive);
    ASSERT_EQ(testing::run_command(dir, "cd ch1 && " + testing::tool("b_wavetrak") + " > /dev/null")
                  .status,
              0);
    const testing::ProgramResult r = testing::run_command(
        dir, testing::tool("b_wavetrak-refine") + " --decay --channels ch1 ch2 ch3 ch4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Joint fit of 3 modes to 4 channels"), std::string::npos) << r.out;
    const auto modes = csv_rows(dir.read("ch1/modes.csv"));
    const auto exact = csv_rows(dir.read("exact_modes.csv"));
    ASSERT_EQ(modes.size(), 13u);
    ASSERT_EQ(exact.size(), 13u);
    EXPECT_EQ(modes[0][17], "phase");
    for (std::size_t row = 1; row < modes.size(); ++row) {
        const auto& m = modes[row];
        const auto& e = exact[row];
        SCOPED_TRACE(dir.read("ch1/modes.csv"));
        ASSERT_EQ(m[0] + m[1], e[0] + e[1]);
        auto near = [&](std::size_t value, std::size_t sd, double truth) {
            EXPECT_LE(std::abs(std::stod(m[value]) - truth), 4.0 * std::stod(m[sd])) << row;
        };
        near(3, 4, std::stod(e[2]));
        near(5, 6, std::stod(e[3]));
        near(7, 8, std::stod(e[4]));
        EXPECT_EQ(m[12], "yes");
        const double shape = std::stod(e[5]);
        near(15, 16, std::abs(shape));
        if (m[0] == "2" && m[1] == "2") {
            EXPECT_EQ(m[17], "undetermined");
            EXPECT_EQ(m[20], "no");
            EXPECT_NE(csv_rows(dir.read("ch2/refined.csv"))[2][8].find("a node of this mode"),
                      std::string::npos);
        } else {
            const double phase = std::stod(m[17]);
            EXPECT_LE(std::abs(std::remainder(phase - (shape < 0.0 ? std::numbers::pi : 0.0),
                                              2.0 * std::numbers::pi)),
                      4.0 * std::stod(m[18]) + 1e-12);
            EXPECT_EQ(m[20], "yes");
        }
    }
    const auto mac = csv_rows(dir.read("ch1/mac.csv"));
    ASSERT_EQ(mac.size(), 4u);
    for (std::size_t j = 1; j <= 3; ++j) EXPECT_NEAR(std::stod(mac[j][j]), 1.0, 1e-12);
    for (const char* channel : {"ch2/refined.csv", "ch3/refined.csv", "ch4/refined.csv"}) {
        const auto rows = csv_rows(dir.read(channel));
        const auto reference = csv_rows(dir.read("ch1/refined.csv"));
        for (std::size_t k = 1; k <= 3; ++k) {
            EXPECT_EQ(rows[k][3], reference[k][3]) << channel;    // freq_hz
            EXPECT_EQ(rows[k][12], reference[k][12]) << channel;  // decay
        }
    }
}

// What the joint fit refuses: one folder, a folder without b.in, a reference without the
// search's fit, channels timed in other units; nothing is written then.
TEST(RefineProgram, RefusesChannelsItCannotFitTogether) {
    TempDir dir;
    std::filesystem::copy(std::filesystem::path(WAVETRAK_SOURCE_DIR) / "examples" / "chain",
                          dir.path(), std::filesystem::copy_options::recursive);
    ASSERT_EQ(testing::run_command(dir, "cd ch1 && " + testing::tool("b_wavetrak") + " > /dev/null")
                  .status,
              0);
    std::filesystem::create_directory(dir.path() / "empty");
    std::filesystem::create_directory(dir.path() / "ms");
    std::ostringstream in_ms;
    std::istringstream in(dir.read("ch2/b.in"));
    for (double t = 0.0, v = 0.0; in >> t >> v;) in_ms << t * 1000.0 << " " << v << "\n";
    dir.write("ms/b.in", in_ms.str());
    testing::expect_command_cases(dir, testing::tool("b_wavetrak-refine"),
                                  {{"--channels ch1", 2, "", "two record folders or more"},
                                   {"--channels ch1 empty", 1, "", "empty/b.in"},
                                   {"--channels ch1 nowhere", 1, "", "nowhere"},
                                   {"--channels ch2 ch1", 1, "", "run b_wavetrak in ch2 first"},
                                   {"--channels ch1 ms", 1, "", "same unit"},
                                   {"--check --channels ch1 ch2", 2, "", "excludes"}});
    EXPECT_FALSE(dir.exists("ch1/modes.csv"));
    EXPECT_FALSE(dir.exists("ch1/refined.csv"));
}

}  // namespace
}  // namespace wavetrak
