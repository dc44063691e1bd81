// b_wavetrak-refine as a user runs it: after the program, in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "formats/refined_csv.h"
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
              "epoch,decay,decay_sd,zeta,zeta_sd,q,q_sd,fap,freq_natural_hz,freq_natural_hz_sd,"
              "adequacy");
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

// The refinement says how much of the record's variance its model explains and names the line
// what it leaves holds: of two tones (1.5 at 17 Hz, 0.8 at 43 Hz, noise 0.2), both leave the
// noise alone; the first alone leaves a line at 43 Hz. The share explained is checked against
// what the true tones leave of the record (the fit takes some p/n of the noise's more).
TEST(RefineProgram, SaysHowMuchTheModelExplainsAndNamesALineItLeaves) {
    testing::SignalShape shape{4000, 1000.0, {{1.5, 17.0, 1.0}, {0.8, 43.0, 2.0}}, 2.5, 0.2, 23};
    const testing::Signal signal = testing::make_signal(shape);
    shape.noise = 0.0;
    const testing::Signal both = testing::make_signal(shape);
    shape.tones.pop_back();
    const testing::Signal first = testing::make_signal(shape);
    const auto share_explained = [&](const testing::Signal& model) {
        double mean = 0.0, total = 0.0, left = 0.0;
        for (double v : signal.values) mean += v / static_cast<double>(signal.values.size());
        for (std::size_t i = 0; i < signal.values.size(); ++i) {
            total += (signal.values[i] - mean) * (signal.values[i] - mean);
            left += (signal.values[i] - model.values[i]) * (signal.values[i] - model.values[i]);
        }
        return 1.0 - left / total;
    };
    const struct {
        const char* bands;
        double explained;
        double line_hz;  // 0: none
    } cases[] = {{"2\n17 2\n43 3\n", share_explained(both), 0.0},
                 {"1\n17 2\n", share_explained(first), 43.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bands);
        TempDir dir;
        dir.write("wavetrak.in", std::string("300\n") + c.bands);
        dir.write("b.in", testing::point_pairs_text(signal));
        dir.write("a.in", testing::point_pairs_text(signal));
        ASSERT_EQ(testing::run_program(dir).status, 0);
        const testing::ProgramResult refined =
            testing::run_command(dir, testing::tool("b_wavetrak-refine"));
        ASSERT_EQ(refined.status, 0) << refined.err;
        const std::string label = "energy explained           : ";
        const std::size_t at = refined.out.find(label);
        ASSERT_NE(at, std::string::npos) << refined.out;
        EXPECT_NEAR(std::stod(refined.out.substr(at + label.size())) / 100.0, c.explained, 5e-4);
        const std::size_t line = refined.out.find("holds a line near ", at);
        if (c.line_hz == 0.0) {
            EXPECT_NE(refined.out.find("holds no line above the noise", at), std::string::npos)
                << refined.out;
        } else {
            ASSERT_NE(line, std::string::npos) << refined.out;
            EXPECT_NEAR(std::stod(refined.out.substr(line + 18)), c.line_hz, 0.01);
            EXPECT_NE(refined.out.find("no component holds it; give it a band", line),
                      std::string::npos);
        }
    }
}

// A plucked string as sox makes it (A3, 1.5 s at 8 kHz; its pluck starts with a noise burst),
// through the documented path for damped modes: every significant component is a harmonic of the
// string's fundamental (within a hundredth of a hertz of k times the first's frequency), the
// fundamental and at least ten harmonics are there, and nothing else is.
TEST(RefineProgram, APluckedStringGivesItsHarmonicsAndNothingElse) {
    if (std::system("command -v sox > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox is missing";
    TempDir dir;
    ASSERT_EQ(testing::run_command(dir, "sox -n -r 8000 -b 16 pluck.wav synth 1.5 pluck A3").status,
              0);
    const testing::ProgramResult imported = testing::run_command(
        dir, testing::tool("b_wavetrak-import") + " pluck.wav --propose auto --decay -o string");
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(testing::run_command(dir, "cd string && '" WAVETRAK_BINARY "'").status, 0);
    const testing::ProgramResult refined =
        testing::run_command(dir, testing::tool("b_wavetrak-refine") + " --decay string");
    const std::filesystem::path folder = dir.path() / "string";
    ASSERT_EQ(refined.status, 0) << refined.err;
    const Result<RefinedModel> model = read_refined_csv(folder / "refined.csv");
    ASSERT_TRUE(model) << model.error();
    double f0 = 1e300;
    for (const RefinedComponent& c : model->components)
        if (is_significant(c)) f0 = std::min(f0, c.freq_hz);
    EXPECT_NEAR(f0, 220.0, 0.5);
    int harmonics = 0;
    for (const RefinedComponent& c : model->components) {
        if (!is_significant(c)) continue;
        const double k = std::round(c.freq_hz / f0);
        EXPECT_NEAR(c.freq_hz, k * f0, 0.01 * k) << c.freq_hz << " Hz";
        ++harmonics;
    }
    EXPECT_GE(harmonics, 11);
}

// The documented path for damped modes on a crowded clean record (15 modes in 128 samples over
// 1 s, Q from 2 to 200, two pairs 0.25/T and 0.3/T apart): the proposal's bands, the search, the
// refinement with decays. Every mode comes out at its frequency and decay, the fit converged,
// each component started from the proposal's model beside wavetrak.in. Once wavetrak.in is
// changed that model is of other bands and no longer used.
TEST(RefineProgram, TheDocumentedPathFitsEveryModeOfACrowdedCleanRecord) {
    const double table[15][3] = {
        {3.1, 5, 1.0},    {7.2, 20, 0.8},  {9.6, 200, 0.5},  {13.0, 2, 1.2},  {16.4, 40, 0.7},
        {16.65, 60, 0.6}, {22.3, 10, 0.9}, {28.1, 150, 0.4}, {31.0, 3, 1.0},  {35.5, 80, 0.5},
        {35.8, 25, 0.6},  {41.2, 8, 0.7},  {47.9, 100, 0.3}, {53.3, 15, 0.8}, {59.0, 50, 0.5}};
    std::string text;
    for (int i = 0; i < 128; ++i) {
        const double t = i / 128.0;
        double y = 0.0;
        for (const auto& m : table) {
            y += m[2] * std::exp(-std::numbers::pi * m[0] / m[1] * t) *
                 std::sin(2.0 * std::numbers::pi * m[0] * t + m[0]);
        }
        char line[80];
        std::snprintf(line, sizeof line, "%.17g %.17g\n", t, y);
        text += line;
    }
    TempDir dir;
    dir.write("b.in", text);
    dir.write("a.in", text);
    const testing::ProgramResult proposed = testing::run_command(
        dir, testing::tool("b_wavetrak-spectrum") + " --propose auto --decay --output wavetrak.in");
    ASSERT_EQ(proposed.status, 0) << proposed.err;
    ASSERT_EQ(testing::run_program(dir).status, 0);
    const testing::ProgramResult refined =
        testing::run_command(dir, testing::tool("b_wavetrak-refine") + " --decay");
    ASSERT_EQ(refined.status, 0) << refined.err;
    const Result<RefinedModel> model = read_refined_csv(dir.path() / "refined.csv");
    ASSERT_TRUE(model) << model.error();
    for (const auto& m : table) {
        const double decay = std::numbers::pi * m[0] / m[1];
        int found = 0;
        for (const RefinedComponent& c : model->components) {
            found += std::abs(c.freq_hz - m[0]) < 1e-6 * m[0] &&
                     std::abs(c.decay - decay) < 1e-6 * decay && is_significant(c);
        }
        EXPECT_EQ(found, 1) << m[0] << " Hz";
    }
    for (const RefinedComponent& c : model->components) {
        ASSERT_FALSE(c.notes.empty());
        EXPECT_EQ(c.notes[0], "started from the proposal (proposal.csv)");
    }

    std::string parameters = dir.read("wavetrak.in");
    parameters.replace(0, parameters.find('\n'), "200");
    dir.write("wavetrak.in", parameters);
    ASSERT_EQ(testing::run_program(dir).status, 0);
    const testing::ProgramResult again =
        testing::run_command(dir, testing::tool("b_wavetrak-refine") + " --decay");
    EXPECT_EQ(dir.read("refined.csv").find("proposal"), std::string::npos) << again.out;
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

// The bundled chain's four channels in `dir`, and the search on the first.
void search_chain(const TempDir& dir) {
    std::filesystem::copy(std::filesystem::path(WAVETRAK_SOURCE_DIR) / "examples" / "chain",
                          dir.path(), std::filesystem::copy_options::recursive);
    ASSERT_EQ(testing::run_command(dir, "cd ch1 && " + testing::tool("b_wavetrak") + " > /dev/null")
                  .status,
              0);
}

// The bundled chain of three masses, four sensors: the search on the first channel, then the
// channels together. Each mode's frequency, decay and shape (signed ratio against channel 1)
// within four deviations of the eigenproblem's modes written beside the example, the model
// holding to 1 % in each channel; the node of the second mode at the middle mass has no phase; the
// MAC's diagonal is 1; every channel's refined.csv holds the shared frequencies.
TEST(RefineProgram, FitsTheChainsChannelsTogether) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(search_chain(dir));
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
            // The modes are all the chain has: the model holds in every channel.
            EXPECT_LT(std::stod(m[26]), 0.01);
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
    ASSERT_NO_FATAL_FAILURE(search_chain(dir));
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
                                   {"--channels ch1 ch2 ch2", 1, "", "ch2: given twice"},
                                   {"--channels ch1 ch2 ./ch2/", 1, "", "./ch2/: given twice"},
                                   {"--check --channels ch1 ch2", 2, "", "excludes"},
                                   {"--decya ch1", 2, "", "did you mean --decay for --decya?"}});
    // A channel whose b.in the reader stops in is refused, naming the line, not cut there.
    std::filesystem::copy(dir.path() / "ch2", dir.path() / "nan");
    std::string text = dir.read("ch2/b.in");
    std::size_t at = 0;
    for (int line = 1; line < 501; ++line) at = text.find('\n', at) + 1;
    text.replace(at, text.find('\n', at) - at, "5.000000 nan");
    dir.write("nan/b.in", text);
    testing::expect_command_cases(
        dir, testing::tool("b_wavetrak-refine"),
        {{"--channels ch1 nan", 1, "",
          "b_wavetrak-refine: nan/b.in: line 501, column 10: reading stopped at \"nan\""}});
    EXPECT_FALSE(dir.exists("ch1/modes.csv"));
    EXPECT_FALSE(dir.exists("ch1/refined.csv"));
}

// The chain's channels by the names their folders give, with each mode's natural frequency
// beside its damped one; a channel one sample late said to be so; a joint fit that does not
// converge kept beside the converged one it would have replaced, and removed by the next
// converged fit; a ring-down refined without --decay told to use it.
TEST(RefineProgram, KeepsTheConvergedFitAndSaysWhatTheNumbersAre) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(search_chain(dir));
    dir.write("ch1/channel.txt", "mass 1\n");
    dir.write("ch4/channel.txt", "spring 3, stretch\n");
    const std::string refine = testing::tool("b_wavetrak-refine");
    const std::string joint = refine + " --decay --channels ch1 ch2 ch3 ch4";
    testing::ProgramResult r = testing::run_command(dir, joint);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("mass 1 (ch1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("spring 3, stretch (ch4)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("looks late"), std::string::npos) << r.out;
    const auto modes = csv_rows(dir.read("ch1/modes.csv"));
    ASSERT_EQ(modes[0].size(), 27u);
    EXPECT_EQ(modes[0][23], "freq_natural_hz");
    EXPECT_EQ(modes[0][25], "name");
    EXPECT_EQ(modes[0][26], "adequacy");
    EXPECT_EQ(modes[1][25], "mass 1");
    EXPECT_EQ(modes[2][25], "ch2");
    EXPECT_EQ(modes[4][25], "spring 3, stretch");
    for (std::size_t row = 1; row < modes.size(); ++row) {
        const double f = std::stod(modes[row][3]), decay = std::stod(modes[row][5]);
        const double natural = std::hypot(f, decay / (2.0 * std::numbers::pi));
        EXPECT_NEAR(std::stod(modes[row][23]), natural, 1e-12 * natural);
        EXPECT_GT(std::stod(modes[row][23]), f);
    }
    const auto refined = csv_rows(dir.read("ch1/refined.csv"));
    EXPECT_EQ(refined[0][19], "freq_natural_hz");
    EXPECT_EQ(refined[1][19], modes[1][23]);

    const std::string converged_refined = dir.read("ch2/refined.csv");
    const std::string converged_modes = dir.read("ch1/modes.csv");
    r = testing::run_command(dir, joint + " --max-iterations 1");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("the converged fit made before from the same b.in and b.out, which is "
                         "kept: refined_unconverged.csv (in every folder) and "
                         "modes_unconverged.csv hold this one"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.read("ch2/refined.csv"), converged_refined);
    EXPECT_EQ(dir.read("ch1/modes.csv"), converged_modes);
    EXPECT_NE(dir.read("ch2/refined_unconverged.csv").find("not converged"), std::string::npos);
    EXPECT_NE(dir.read("ch1/modes_unconverged.csv").find("not converged"), std::string::npos);
    ASSERT_EQ(testing::run_command(dir, joint).status, 0);
    EXPECT_FALSE(dir.exists("ch2/refined_unconverged.csv"));
    EXPECT_FALSE(dir.exists("ch1/modes_unconverged.csv"));
    // The record alone likewise; with nothing converged before, it is written as ever.
    r = testing::run_command(dir, refine + " --decay --max-iterations 1 ch1");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(dir.exists("ch1/refined_unconverged.csv"));
    EXPECT_EQ(dir.read("ch1/modes.csv"), converged_modes);
    std::filesystem::remove(dir.path() / "ch1/refined.csv");
    r = testing::run_command(dir, refine + " --decay --max-iterations 1 ch1");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(dir.read("ch1/refined.csv").find("not converged"), std::string::npos);
    EXPECT_EQ(r.err.find("kept"), std::string::npos) << r.err;

    // Channel 3 one sample (0.01 s) late.
    std::ostringstream late;
    std::istringstream in(dir.read("ch3/b.in"));
    double previous = 0.0;
    bool first = true;
    for (double t = 0.0, v = 0.0; in >> t >> v; previous = v, first = false) {
        if (!first) late << t << " " << previous << "\n";
    }
    dir.write("ch3/b.in", late.str());
    r = testing::run_command(dir, joint);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("channel 3                  : the channel looks late by 0.01 +- "),
              std::string::npos)
        << r.out;

    // The first channel alone, as steady tones: it rings down, and the hint says so.
    r = testing::run_command(dir, refine + " ch1");
    EXPECT_NE(r.err.find("ch1/b.in rings down"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refine it with --decay"), std::string::npos) << r.err;
    r = testing::run_command(dir, refine + " --decay ch1");
    EXPECT_EQ(r.err.find("rings down"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace wavetrak
