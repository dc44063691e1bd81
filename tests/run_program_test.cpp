// End-to-end runs of the built program, each in a fresh temporary directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signals.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::mask_elapsed;
using testing::run_program;
using testing::TempDir;

// Everything the program prints before it opens its first file. Tests compare it byte for byte, so
// the spaces in front of the line breaks count too.
const std::string banner =
    "\n b_wavetrak  version 1.1   August 25, 2005\n"
    "\n by the b_wavetrak maintainers, maintainers@b-wavetrak.example.org \n"
    "\n This program performs a sine curve-fit for an input file. \n"
    "\n The input file must be: time(sec) and amplitude(units) "
    "\n Format is free, but no header lines allowed.\n"
    "\n Please enter the input filename. \n";

// The end of a successful transcript. The failing runs further down are recognised by the absence
// of its "Output Files" heading.
const std::string closing =
    "\n\n Output Files \n"
    "\n  Best trial function: synth.out"
    "\n  Error file:          error.out"
    "\n\n Please call the output files into your own plotting program. \n"
    "\n Press any key to exit.\n\n"
    "\n\n";

// Written into the output files before a run that is expected to fail. A file that still holds
// this text afterwards was not emptied or rewritten by the program.
const std::string untouched = "left by an earlier run";

// Text of an input file with n points at the given rate, built from two tones. Their second
// numbers, 12 and 31, are the values that begin the parameter lines "12 2" and "31 3", so those
// bands have something to find.
std::string signal_text(int n, double rate) {
    return testing::point_pairs_text(
        testing::make_signal({.n = n, .rate = rate, .tones = {{1.2, 12, 0.5}, {0.4, 31, 0}}}));
}

struct Record {
    double time;
    double value;
};

// Parses an output file, checking its layout: a line break before each record, none after the
// last, and every record in the exact "\n %14.7e \t %14.7e" form.
std::vector<Record> parse_output(const std::string& text) {
    std::vector<Record> records;
    std::istringstream in(text);
    std::string line;
    // Takes the empty piece in front of the leading line break. On an empty file the read fails
    // and leaves line empty, so the check below still passes and the result has no records.
    std::getline(in, line);
    EXPECT_EQ(line, "") << "an output file begins with a line break";
    while (std::getline(in, line)) {
        Record r{};
        // One space, a 14-character number, the three characters space, tab, space, and another
        // 14-character number make 32.
        EXPECT_EQ(line.size(), 1 + 14 + 3 + 14u) << line;
        EXPECT_EQ(std::sscanf(line.c_str(), " %lf \t %lf", &r.time, &r.value), 2) << line;
        // Printing the parsed values again must give the same line. A double holds more than the
        // eight significant digits of %14.7e, so nothing is lost on the way through sscanf, and
        // any difference is one of layout.
        char expected[64];
        std::snprintf(expected, sizeof expected, " %14.7e \t %14.7e", r.time, r.value);
        EXPECT_EQ(line, expected);
        records.push_back(r);
    }
    // getline gives the same records with or without a final line break, so the last character has
    // to be checked on its own. The guard is needed because back() on an empty string is
    // undefined.
    if (!text.empty()) {
        EXPECT_NE(text.back(), '\n');
    }
    return records;
}

// The program against the straightforward one (tests/straightforward.c: plain C, fixed tables,
// every trial summed over every point with the C library's sin), each in its own directory:
// the same transcript and files, byte for byte, on a record longer than a stretch of the
// synthesis with a reference of other times and length, and on short signals whose trials are
// settled in blocks.
TEST(Run, SameBytesAsTheStraightforwardProgram) {
    // In the first row the points last 40000 / 2000 = 20 s and the reference 50001 / 2500, also
    // about 20 s, but on a finer time grid. The components are therefore evaluated at times the
    // fit did not see.
    const struct {
        const char* name;
        std::string parameters, points, reference;
    } cases[] = {
        {"40,000 points, a reference of 50,001 other times", "60\n2\n12 2\n31 3\n",
         signal_text(40000, 2000), signal_text(50001, 2500)},
        {"2 points, 2,000,000 trials", "2000000\n1\n12 2\n", "0 0.5\n0.001 -0.25\n",
         "0 0.5\n0.001 -0.25\n0.002 0.125\n"},
        {"64 points, 2 bands of 100,000 trials", "100000\n2\n12 2\n31 3\n", signal_text(64, 1000),
         signal_text(64, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir ours, theirs;
        // Both directories get identical inputs, so any difference in the results comes from the
        // programs.
        for (const TempDir* dir : {&ours, &theirs}) {
            dir->write("wavetrak.in", c.parameters);
            dir->write("b.in", c.points);
            dir->write("a.in", c.reference);
        }
        const testing::ProgramResult a = run_program(ours);
        // The path macro is a string literal joined to single quotes, which keep the path one word
        // for the shell.
        const testing::ProgramResult b =
            testing::run_command(theirs, "'" WAVETRAK_STRAIGHTFORWARD "'");
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(a.err, "");
        // Elapsed seconds differ from run to run, so they are masked on both sides before
        // comparing.
        EXPECT_EQ(mask_elapsed(a.out), mask_elapsed(b.out));
        for (const char* file : {"b.out", "synth.out", "error.out"}) {
            EXPECT_EQ(ours.read(file), theirs.read(file)) << file;
        }
    }
}

// With zero frequencies no fit takes place, which leaves a transcript fixed enough to compare
// whole, from banner to closing, without masking any time.
TEST(Run, StepOneTranscriptWithNoCases) {
    TempDir dir;
    dir.write("wavetrak.in", "300\n0\n");
    // Five points 0.00125 s apart: 1 / 0.00125 = 800, the sample rate expected in the transcript
    // below.
    dir.write("b.in", "0 1\n0.00125 2\n0.0025 3\n0.00375 4\n0.005 5\n");
    dir.write("a.in", "");
    auto result = run_program(dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, banner +
                              "\n\n"
                              " File: wavetrak.in opened. \n"
                              " File: b.in opened. \n"
                              " File: b.out opened. \n"
                              "\n"
                              "\n\n Enter the number of trials per frequency. \n"
                              "\n\n Enter the number of frequencies. \n"
                              "\n number of input file points = 5"
                              "\n sample rate =        800  dr= 1 \n"
                              "\n\n"
                              "\n" +
                              closing);
    // The components file starts with a lone 0 before any component, so with no cases that digit
    // is its whole content. The two files checked next are empty because the reference has no
    // points.
    EXPECT_EQ(dir.read("b.out"), "0");
    EXPECT_EQ(dir.read("error.out"), "");
    EXPECT_EQ(dir.read("synth.out"), "");
}

TEST(Run, EachCasePrintsItsHeadingAndElapsedTime) {
    TempDir dir;
    // Zero trials per frequency still give each band its heading and timing, without the cost of a
    // search. Standard error is left unchecked here, since a trial count of zero is reported
    // there.
    dir.write("wavetrak.in", "0\n2\n12 2\n30 5\n");
    dir.write("b.in", signal_text(100, 400));
    dir.write("a.in", "");
    auto result = run_program(dir);
    EXPECT_EQ(result.status, 0);
    std::string out = mask_elapsed(result.out);
    EXPECT_NE(out.find("\n number of input file points = 100\n sample rate =        400  dr= 1 \n"
                       "\n frequency case 1 \n ave="),
              std::string::npos);
    // The searched text runs from the end of case 1 into the heading of case 2, so it fixes their
    // order and the exact line breaks between them, not just that both appear.
    EXPECT_NE(out.find("\n\n elapsed time = # sec\n\n\n frequency case 2 \n ave="),
              std::string::npos);
    // After the last case the blank lines lead into the echo of the components that the synthesis
    // reads back.
    EXPECT_NE(out.find("\n\n elapsed time = # sec\n\n\n\n\n\n amp="), std::string::npos);
}

// One row per file that can fail to open. The name strings label the failures, and transcript_end
// is matched against the tail of the output only.
struct OpenFailure {
    std::string name;
    std::vector<std::string> missing;    // inputs not written
    std::string directory;               // an output name taken by a directory
    std::string transcript_end;          // how the transcript ends
    std::vector<std::string> untouched;  // outputs that must keep their earlier contents
};

// The rows follow the order in which the program opens its files: wavetrak.in, b.in, b.out, a.in,
// error.out, synth.out. The further a run gets, the fewer outputs keep their earlier text: a
// missing a.in is noticed after b.out has been opened, so b.out is no longer listed, while a
// missing b.in leaves all three alone.
TEST(Run, AFileThatCannotBeOpenedEndsTheRunWithStatusOne) {
    const OpenFailure cases[] = {
        {"no parameter file",
         {"wavetrak.in"},
         "",
         banner + "\n\n\n Failed to open file: wavetrak.in \n",
         {"b.out", "error.out", "synth.out"}},
        {"no time history",
         {"b.in"},
         "",
         banner + "\n\n File: wavetrak.in opened. \n\n Failed to open file: b.in \n",
         {"b.out", "error.out", "synth.out"}},
        {"component file not writable",
         {},
         "b.out",
         " File: b.in opened. \n\n Failed to open file: b.out \n",
         {"error.out", "synth.out"}},
        {"no reference",
         {"a.in"},
         "",
         "\n\n\n Failed to open file: a.in \n",
         {"error.out", "synth.out"}},
        {"synthesis file not writable",
         {},
         "synth.out",
         "\n\n\n Failed to open file: synth.out \n",
         {}},
    };
    for (const OpenFailure& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* input : {"wavetrak.in", "b.in", "a.in"}) {
            bool missing = false;
            for (const std::string& m : c.missing) missing = missing || m == input;
            if (!missing)
                dir.write(input, std::string(input) == "wavetrak.in" ? "20\n1\n12 2\n"
                                                                     : signal_text(50, 400));
        }
        for (const char* output : {"b.out", "error.out", "synth.out"}) {
            // A directory under the output's name makes opening it for writing fail even for a
            // privileged user, which removing write permission would not.
            if (c.directory == output) {
                std::filesystem::create_directory(dir.path() / output);
            } else {
                dir.write(output, untouched);
            }
        }
        auto result = run_program(dir);
        EXPECT_EQ(result.status, 1);
        // Must stop the test when it fails: the sizes are unsigned, so the subtraction below would
        // wrap to a huge offset and substr would throw.
        ASSERT_GE(result.out.size(), c.transcript_end.size());
        EXPECT_EQ(result.out.substr(result.out.size() - c.transcript_end.size()), c.transcript_end);
        // c.untouched is this row's list of names, while the plain untouched is the marker text
        // written before the run.
        for (const std::string& name : c.untouched) EXPECT_EQ(dir.read(name), untouched) << name;
        // error.out is opened before synth.out, so by the time this failure is noticed its earlier
        // text is already gone.
        if (c.directory == "synth.out") {
            EXPECT_EQ(dir.read("error.out"), "");  // opened, emptied, left empty
        }
    }
}

TEST(Run, NoCasesSynthesizesZeroAndRepeatsTheReference) {
    TempDir dir;
    dir.write("wavetrak.in", "100\n0\n");
    dir.write("b.in", signal_text(20, 400));
    // The middle line ends in a carriage return and the last value uses an exponent. Both must
    // read as ordinary numbers.
    dir.write("a.in", "0 1.5\n0.5 -2.25\r\n1.0 1e-3\n");
    auto result = run_program(dir);
    EXPECT_EQ(result.status, 0);
    auto error = parse_output(dir.read("error.out"));
    auto synth = parse_output(dir.read("synth.out"));
    const std::vector<Record> reference = {{0, 1.5}, {0.5, -2.25}, {1.0, 1e-3}};
    ASSERT_EQ(error.size(), reference.size());
    ASSERT_EQ(synth.size(), reference.size());
    // With no components the error is the reference minus nothing, and the synthesis is zero at
    // each reference time. Exact comparison works because these values survive being printed with
    // eight significant digits.
    for (std::size_t k = 0; k < reference.size(); ++k) {
        EXPECT_EQ(error[k].time, reference[k].time);
        EXPECT_EQ(error[k].value, reference[k].value);
        EXPECT_EQ(synth[k].time, reference[k].time);
        EXPECT_EQ(synth[k].value, 0.0);
    }
}

// The synthesis recomputed here from "b.out" as written: the error file must hold the
// reference less every component, to the last printed digit.
TEST(Run, ErrorFileIsTheReferenceLessTheComponentsAsStored) {
    TempDir dir;
    std::string signal = signal_text(400, 400);
    dir.write("wavetrak.in", "150\n2\n12 2\n31 3\n");
    dir.write("b.in", signal);
    dir.write("a.in", signal);
    auto result = run_program(dir);
    ASSERT_EQ(result.status, 0);

    std::vector<double> amp, omega, phase;
    // The components are taken from the text of b.out, so the sums below use the values as rounded
    // by printing, the same ones the synthesis has to work from.
    std::istringstream components(dir.read("b.out"));
    int leading = -1;
    components >> leading;
    EXPECT_EQ(leading, 0);
    // Reads amplitude, angular frequency and phase in turn. The loop ends at the first incomplete
    // triple, so a partial one is not added.
    for (double a, w, p; components >> a >> w >> p;) {
        amp.push_back(a);
        omega.push_back(w);
        phase.push_back(p);
    }
    // Two bands in the parameter file must give two components. Stopping here avoids 400
    // misleading mismatches below.
    ASSERT_EQ(amp.size(), 2u);
    EXPECT_NE(result.out.find("\n amp="), std::string::npos);

    auto error = parse_output(dir.read("error.out"));
    auto synth = parse_output(dir.read("synth.out"));
    ASSERT_EQ(error.size(), 400u);
    ASSERT_EQ(synth.size(), 400u);
    std::istringstream points(signal);
    double before = 0;
    double after = 0;
    for (std::size_t k = 0; k < 400; ++k) {
        double t = 0;
        double value = 0;
        points >> t >> value;
        double s = 0.0;
        // The error is reduced term by term, in file order, instead of being computed as value -
        // s. The two can round differently, and the last printed digit is compared.
        double e = value;
        for (std::size_t q = 0; q < amp.size(); ++q) {
            double term = std::sin(omega[q] * t - phase[q]) * amp[q];
            s = s + term;
            e = e - term;
        }
        char expected[64];
        std::snprintf(expected, sizeof expected, "%14.7e %14.7e", e, s);
        // The parsed values go through the same format as the expected ones, so the comparison is
        // between printed digits and not between a full double and a rounded one.
        char got[64];
        std::snprintf(got, sizeof got, "%14.7e %14.7e", error[k].value, synth[k].value);
        ASSERT_STREQ(got, expected) << "point " << k;
        EXPECT_EQ(error[k].time, synth[k].time);
        before += value * value;
        // before and after are sums of squares over all points, of the signal and of what remains
        // once the components are subtracted.
        after += e * e;
    }
    EXPECT_LT(after, 0.5 * before);  // the fit removed most of the signal
}

// Shows where reading a reference stops and what is kept. Words at the start give no record. "2
// columns" gives the time 2 with value 0, and the "0 1" below it is not reached. A final line with
// a time only is kept with value 0.
TEST(Run, ReferenceFileEdgeCases) {
    struct ReferenceCase {
        std::string name;
        std::string text;
        std::string expected;  // the error file, with no components
    };
    const ReferenceCase cases[] = {
        {"header of words", "time value\n0 1\n", ""},
        {"numeric header", "2 columns\n0 1\n", "\n  2.0000000e+00 \t  0.0000000e+00"},
        {"last line a time only", "0 1\n0.5\n",
         "\n  0.0000000e+00 \t  1.0000000e+00\n  5.0000000e-01 \t  0.0000000e+00"},
    };
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("wavetrak.in", "10\n0\n");
        dir.write("b.in", "0 1\n1 2\n");
        dir.write("a.in", c.text);
        auto result = run_program(dir);
        EXPECT_EQ(result.status, 0);
        // For the header of words the expected text is empty, so the file's existence is checked
        // separately from its content.
        EXPECT_TRUE(dir.exists("error.out"));
        EXPECT_EQ(dir.read("error.out"), c.expected);
        // The synthesis has one record per reference point, each 33 characters with its line
        // break, so equal lengths mean equal counts: two records make 66 characters in either
        // file.
        EXPECT_EQ(dir.read("synth.out").size(), c.expected.size());
    }
}

TEST(Run, CarriageReturnsReadLikePlainLineEnds) {
    std::string plain = signal_text(200, 400);
    std::string crlf;
    for (char c : plain) {
        // Puts a carriage return in front of each line break, so the second variant differs from
        // the first in line ends alone.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::string outputs[2];
    for (int variant = 0; variant < 2; ++variant) {
        TempDir dir;
        dir.write("wavetrak.in", variant == 0 ? "60\n1\n12 2\n" : "60\r\n1\r\n12 2\r\n");
        dir.write("b.in", variant == 0 ? plain : crlf);
        dir.write("a.in", variant == 0 ? plain : crlf);
        auto result = run_program(dir);
        EXPECT_EQ(result.status, 0);
        // Transcript and output files are joined into one string per variant, so a single
        // comparison covers them all.
        outputs[variant] = mask_elapsed(result.out) + dir.read("b.out") + dir.read("error.out") +
                           dir.read("synth.out");
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

// A small complete run whose every byte is fixed: the transcript (elapsed seconds masked) and
// the three files. Regenerate the files in tests/golden only on purpose.
TEST(Run, GoldenSmallRun) {
    const std::filesystem::path golden =
        std::filesystem::path(WAVETRAK_SOURCE_DIR) / "tests" / "golden";
    // Read in binary so that no byte is translated. A file that cannot be opened comes back as
    // empty text.
    auto golden_file = [&](const std::string& name) {
        std::ifstream in(golden / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    TempDir dir;
    // The inputs are stored beside the expected outputs, so a change to either set changes what
    // this test means.
    for (const char* input : {"wavetrak.in", "b.in", "a.in"}) dir.write(input, golden_file(input));
    auto result = run_program(dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(mask_elapsed(result.out), golden_file("transcript.txt"));
    for (const char* output : {"b.out", "error.out", "synth.out"}) {
        EXPECT_EQ(dir.read(output), golden_file(output)) << output;
    }
}

}  // namespace
}  // namespace wavetrak

namespace wavetrak {
namespace {

// Failures that a run must not report as success: a write that fails (an output linked to
// /dev/full) and a read that fails before the end of its file (a directory in place of "b.in").
TEST(Run, FailedReadsAndWritesEndTheRunWithStatusOne) {
    // full_output is empty when no output is to fail, and time_history_is_directory then selects
    // the read failure instead.
    struct IoFailure {
        std::string name;
        std::string full_output;  // linked to /dev/full
        bool time_history_is_directory;
        std::string message;
    };
    // Opening /dev/full succeeds and writing to it fails, so these rows pass the open checks and
    // fail later. A directory likewise can be opened for reading on Linux but not read. Each
    // message ends with the system's own text for the error.
    const IoFailure cases[] = {
        {"component file on a full disk", "b.out", false,
         "b_wavetrak: error writing b.out: No space left on device\n"},
        {"error file on a full disk", "error.out", false,
         "b_wavetrak: error writing error.out: No space left on device\n"},
        {"synthesis file on a full disk", "synth.out", false,
         "b_wavetrak: error writing synth.out: No space left on device\n"},
        {"time history is a directory", "", true,
         "b_wavetrak: error reading b.in: Is a directory\n"},
    };
    for (const IoFailure& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        dir.write("wavetrak.in", "30\n1\n12 2\n");
        dir.write("a.in", signal_text(300, 400));
        if (c.time_history_is_directory) {
            std::filesystem::create_directory(dir.path() / "b.in");
        } else {
            dir.write("b.in", signal_text(300, 400));
        }
        // The link takes the output's name before the run, so the program follows it when it opens
        // the file.
        if (!c.full_output.empty())
            std::filesystem::create_symlink("/dev/full", dir.path() / c.full_output);
        auto result = testing::run_program(dir);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        // A run that lost data must not go on to announce its output files.
        EXPECT_EQ(result.out.find("Output Files"), std::string::npos);
    }
}

// The counterpart of the diagnostic tests: ordinary inputs, with a reference of another length and
// rate, must cause no message at all.
TEST(Run, ACleanRunPrintsNothingOnStandardError) {
    testing::TempDir dir;
    dir.write("wavetrak.in", "30\n2\n12 2\n31 3\n");
    dir.write("b.in", signal_text(300, 400));
    dir.write("a.in", signal_text(30, 100));
    auto result = testing::run_program(dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(Run, StoppedReadsAreDiagnosedOnStandardErrorOnly) {
    testing::TempDir dir;
    dir.write("wavetrak.in", "30\n1\n12 2\n");
    dir.write("b.in", "0 1\n0.01 2\n0.02 3,5\n0.03 4\n");
    dir.write("a.in", "t v\n");
    auto result = testing::run_program(dir);
    // Input that stops early is reported but is not a failure: the run goes on with the points it
    // has and ends with status 0.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(
        result.err,
        "b_wavetrak: b.in: line 3, column 7: reading stopped at \",5\", which is not a number; "
        "3 points kept\n"
        "b_wavetrak: a.in: line 1, column 1: reading stopped at \"t v\", which is not a number; "
        "0 points kept\n");
    EXPECT_EQ(result.out.find("b_wavetrak:"), std::string::npos);
}

}  // namespace
}  // namespace wavetrak

namespace wavetrak {
namespace {

TEST(Run, ATranscriptThatCannotBeWrittenFailsTheRun) {
    testing::TempDir dir;
    dir.write("wavetrak.in", "30\n1\n12 2\n");
    dir.write("b.in", signal_text(100, 400));
    dir.write("a.in", signal_text(10, 400));
    // Runs the binary through the shell directly, because standard output itself has to be sent to
    // /dev/full. After the cd, err.txt lands in the temporary directory, where dir.read can find
    // it.
    std::string command =
        "cd '" + dir.path().string() + "' && '" WAVETRAK_BINARY "' > /dev/full 2> err.txt";
    int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only if the
    // process exited normally.
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(dir.read("err.txt").find("error writing the transcript"), std::string::npos);
}

// Hostile bytes: a line of megabytes, a number of 100,000 digits, bytes above 127, NUL and 26.
TEST(Run, HostileInputIsReadSafely) {
    struct HostileCase {
        std::string name;
        std::string time_history;
        std::string points_line;
        std::string diagnostic;
    };
    // A 1 followed by 100,000 zeros is far above the largest double, about 1.8e308, so it becomes
    // infinity when read.
    std::string long_number = "1" + std::string(100000, '0');
    // Each history holds two readable points, hence "points = 2" throughout; the infinite one is
    // counted as well. The NUL row passes a length because a plain literal would end at the NUL: 4
    // + 4 + 1 = 9 bytes take in both lines and the NUL itself. The first row has 3 << 20 =
    // 3,145,728 letters, of which the message quotes only a short start.
    const HostileCase cases[] = {
        {"a line of megabytes", "0 1\n1 2\n" + std::string(3 << 20, 'x') + "\n", "points = 2",
         "line 3, column 1: reading stopped at \"xxxxxxxxxxxxxxxxxxxxxxxx...\""},
        // Read as an infinity, which the fit cannot square: said, with its line.
        {"a number of 100,000 digits", "0 " + long_number + "\n1 2\n", "points = 2",
         "b.in: line 1: point 1 (0, inf) is not a finite number"},
        {"bytes above 127", "0 1\n1 2\xc3\xa9\n", "points = 2",
         "reading stopped at \"\\xC3\\xA9\""},
        {"NUL", std::string("0 1\n1 2\n\0\n", 9), "points = 2", "reading stopped at \"\\x00\""},
        {"byte 26", "0 1\n1 2\n\x1a", "points = 2", "reading stopped at \"\\x1A\""},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        dir.write("wavetrak.in", "10\n1\n0.2 0.1\n");
        dir.write("b.in", c.time_history);
        dir.write("a.in", "0 1\n");
        auto result = testing::run_program(dir);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find(c.points_line), std::string::npos);
        if (c.diagnostic.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            // Only part of standard error is matched, so other messages may stand beside the
            // expected one.
            EXPECT_NE(result.err.find(c.diagnostic), std::string::npos) << result.err;
        }
    }
}

}  // namespace
}  // namespace wavetrak

namespace wavetrak {
namespace {

// More than 1000 cases: every case is fitted and recorded, the synthesis reads back only the
// first 1000 components and says so on standard error.
TEST(Run, SynthesisReadsBackAtMostOneThousandComponents) {
    testing::TempDir dir;
    // Zero trials keep 1005 cases quick: no search runs, and each band repeats the component
    // before it.
    std::string parameters = "0\n1005\n";
    for (int k = 0; k < 1005; ++k) parameters += "0.2 0.1\n";
    dir.write("wavetrak.in", parameters);
    dir.write("b.in", "0 1\n1 2\n");
    dir.write("a.in", "0 1\n");
    auto result = testing::run_program(dir);
    EXPECT_EQ(result.status, 0);
    std::string components = dir.read("b.out");
    // The leading 0 has no line break of its own and each component adds one, so the count of line
    // breaks is the count of components stored.
    EXPECT_EQ(std::count(components.begin(), components.end(), '\n'), 1005);
    std::string out = result.out;
    std::size_t echoed = 0;
    // Counts the components echoed in the transcript. Searching again from at + 1 moves past the
    // match just found, without which the loop would not end.
    for (std::size_t at = out.find("\n amp="); at != std::string::npos;
         at = out.find("\n amp=", at + 1))
        ++echoed;
    EXPECT_EQ(echoed, 1000u);
    // Standard error is compared whole: one message for the zero trial count, although 1005 bands
    // are affected, and one for the limit on components.
    EXPECT_EQ(result.err,
              "b_wavetrak: wavetrak.in: the number of trials per frequency is 0: no trial runs, so "
              "every band repeats the component before it (0 0 0 at first)\n"
              "b_wavetrak: b.out: only the first 1000 components are read; the rest is ignored\n");
}

}  // namespace
}  // namespace wavetrak
