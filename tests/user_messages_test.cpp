// What a user sees of the program beyond its transcript and files: help and version, the word
// on ignored arguments, progress on a terminal, and the diagnostics on standard error. None of
// it may change what a run without arguments writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signals.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::TempDir;

// Runs the built program through a shell in temporary folders and checks its exit status, standard
// output, standard error and files. Most tests lay down a parameter file and the same points as
// b.in and a.in, start the program, then search for a message or compare a whole text. Where two
// runs must agree, they get a folder apiece and their transcripts are compared with the elapsed
// times masked. Tests that lean on outside tools or on the companion programs skip what cannot be
// run. The path is held in single quotes, so that it stays one shell word, also inside the
// double-quoted command given to script(1).
const std::string program = "'" WAVETRAK_BINARY "'";

// Lays down a complete, valid record: 1200 points at 400 Hz, which is 3 s, with tones at 12 and 50
// to match the bands the tests ask for. The Nyquist frequency is 200 Hz, so those bands draw no
// diagnostic, and tests can require standard error to be empty.
void write_record(const TempDir& dir, const std::string& parameters) {
    testing::SignalShape shape{1200, 400.0, {{1.0, 12.0, 0.5}, {0.4, 50.0, 1.0}}, 0.0, 0.05, 3};
    std::string points = testing::point_pairs_text(testing::make_signal(shape));
    dir.write("wavetrak.in", parameters);
    dir.write("b.in", points);
    dir.write("a.in", points);
}

// The folder holds inputs that are fit to run, so a program that went on to the fit would replace
// the three output files. Their placeholder text must survive. The last case shows that --help is
// honoured after an argument the program does not know.
TEST(Arguments, HelpAndVersionOpenNoFile) {
    struct Case {
        const char* args;
        const char* out;
    } cases[] = {
        {"--help", "Usage: b_wavetrak"},
        {"-h", "wavetrak.in"},
        {"--version", "b_wavetrak 1.1\nthreads: "},
        {"extra --help", "Usage: b_wavetrak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        write_record(dir, "300\n2\n12 2\n50 5\n");
        for (const char* name : {"b.out", "synth.out", "error.out"})
            dir.write(name, "earlier results");
        testing::ProgramResult r = testing::run_command(dir, program + " " + c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        for (const char* name : {"b.out", "synth.out", "error.out"})
            EXPECT_EQ(dir.read(name), "earlier results");
    }
}

// The runs work in separate folders because both write the same file names. Two arguments are
// given, and the exact comparison of standard error shows that they draw one message between them.
TEST(Arguments, OthersAreIgnoredWithAWordAndTheRunIsTheSame) {
    TempDir plain, with_arguments;
    write_record(plain, "300\n2\n12 2\n50 5\n");
    write_record(with_arguments, "300\n2\n12 2\n50 5\n");
    testing::ProgramResult a = testing::run_program(plain);
    testing::ProgramResult b = testing::run_command(with_arguments, program + " b.in --fast");
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(b.err, "b_wavetrak: arguments are ignored; see --help\n");
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(testing::mask_elapsed(a.out), testing::mask_elapsed(b.out));
    for (const char* name : {"b.out", "synth.out", "error.out"})
        EXPECT_EQ(plain.read(name), with_arguments.read(name));
}

// Progress goes to a terminal only. Under a pseudo-terminal (from script(1)) standard error
// shows the line rewritten in place and erased at the end; the transcript is the same bytes.
TEST(Progress, OnATerminalOnlyAndTheTranscriptStaysTheSame) {
    // The shell's command -v fails when the tool is not installed, and the test is then skipped
    // instead of failed.
    if (std::system("command -v script > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) is missing";
    TempDir terminal, plain;
    // 3000 trials in 2 bands make the total of 6000 that the progress line is searched for below.
    write_record(terminal, "3000\n2\n12 2\n50 5\n");
    write_record(plain, "3000\n2\n12 2\n50 5\n");
    testing::ProgramResult quiet = testing::run_program(plain);
    EXPECT_EQ(quiet.err, "");
    // The transcript goes to a file and standard error to /dev/tty, which under script is the
    // pseudo-terminal it records in typescript. The option -e hands on the program's exit status,
    // without which the check of the status would say nothing about the program, and -q leaves out
    // script's own messages.
    testing::ProgramResult shown = testing::run_command(
        terminal, "script -q -e -c \"" + program + " > transcript 2> /dev/tty\" typescript");
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::string screen = terminal.read("typescript");
    // A carriage return and ESC [K go back to the start of the line and clear it, so a shorter
    // line leaves no remains of a longer one.
    EXPECT_NE(screen.find("\r\033[Kb_wavetrak: case 1 of 2, trials "), std::string::npos) << screen;
    EXPECT_NE(screen.find("case 2 of 2"), std::string::npos);
    EXPECT_NE(screen.find(" of 6000, "), std::string::npos);
    // The last thing written to the terminal erases the line.
    std::size_t erased = screen.rfind("\r\033[K");
    ASSERT_NE(erased, std::string::npos);
    // Progress text is itself preceded by the erase sequence, so a line left standing would be
    // found after the last erase.
    EXPECT_EQ(screen.find("b_wavetrak:", erased), std::string::npos);
    EXPECT_EQ(testing::mask_elapsed(terminal.read("transcript")), testing::mask_elapsed(quiet.out));
    for (const char* name : {"b.out", "synth.out", "error.out"})
        EXPECT_EQ(terminal.read(name), plain.read(name));
}

TEST(Diagnostics, NameWhatIsWrongWithTheInputs) {
    // Four points 0.01 s apart give a rate of 100 Hz and a Nyquist frequency of 50 Hz. The band 45
    // +- 10 Hz thus reaches 55 Hz and is reported, while 20 +- 2 Hz is not.
    const std::string good_points = "0 1\n0.01 2\n0.02 1\n0.03 0\n";
    // A case pairs the text of wavetrak.in with the points used for both b.in and a.in. In "20 1O"
    // the number 1 is read as the half-width and reading stops at the letter in column 5, hence 20
    // +- 1 Hz in the message.
    struct Case {
        const char* name;
        std::string parameters;
        std::string points;
        std::vector<std::string> expected;  // each a part of standard error, in order
    } cases[] = {
        {"a trial count in words",
         "three hundred\n2\n10 2\n20 2\n",
         good_points,
         {"wavetrak.in: line 1, column 1: the number of trials per frequency cannot be read from "
          "\"three hundred\"",
          "the number of frequencies cannot be read"}},
        {"a trial count with a fraction",
         "300.0\n1\n10 2\n",
         good_points,
         {"wavetrak.in: line 1, column 4: the number of trials per frequency must be a whole "
          "number, but runs on into \".0\""}},
        {"a trial count of 0",
         "0\n1\n10 2\n",
         good_points,
         {"wavetrak.in: the number of trials per frequency is 0: no trial runs"}},
        {"a negative trial count", "-5\n1\n10 2\n", good_points, {"trials per frequency is -5"}},
        {"three bands declared, two listed",
         "300\n3\n10 2\n20 2\n",
         good_points,
         {"wavetrak.in: band 3 cannot be read in full from the end of the file; bands 3 to 3 take "
          "the values read last, 20 +- 2 Hz"}},
        {"a letter O for a zero",
         "300\n3\n10 2\n20 1O\n30 2\n",
         good_points,
         {"wavetrak.in: line 4, column 5: band 3 cannot be read in full from \"O\"; bands 3 to 3 "
          "take the values read last, 20 +- 1 Hz"}},
        {"a letter O in the last band",
         "300\n2\n10 2\n20 1O\n",
         good_points,
         {"wavetrak.in: line 4, column 5: nothing is read after the last band: \"O\""}},
        {"5000 bands declared, 2 listed",
         "300\n5000\n10 2\n20 2\n",
         good_points,
         {"5000 frequency cases asked for; only the first 1999",
          "bands 3 to 1999 take the values read last, 20 +- 2 Hz"}},
        {"a half-width of 0",
         "300\n1\n10 0\n",
         good_points,
         {"wavetrak.in: band 1 (10 +- 0 Hz): its half-width is not positive"}},
        {"a band reaching 0 Hz",
         "300\n1\n2 3\n",
         good_points,
         {"wavetrak.in: band 1 (2 +- 3 Hz): it reaches 0 Hz or below"}},
        {"a band beyond the Nyquist frequency",
         "300\n1\n45 10\n",
         good_points,
         {"wavetrak.in: band 1 (45 +- 10 Hz): it reaches beyond 50 Hz, the Nyquist frequency of "
          "b.in"}},
        {"one point",
         "300\n1\n10 2\n",
         "0 1\n",
         {"b.in: 1 point: the sample rate needs at least 2 points"}},
        {"times that go back",
         "300\n1\n10 2\n",
         "0 1\n0.02 2\n0.01 1\n0.03 0\n",
         {"b.in: the times must increase, but point 3 (time 0.01) does not come after point 2 "
          "(time 0.02), and 1 point out of order in all"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("wavetrak.in", c.parameters);
        dir.write("b.in", c.points);
        dir.write("a.in", c.points);
        testing::ProgramResult r = testing::run_program(dir);
        // Faulty inputs are reported but do not change the exit status.
        EXPECT_EQ(r.status, 0);
        std::size_t at = 0;
        for (const std::string& part : c.expected) {
            // The search resumes where the previous part was found, which enforces the order of
            // the messages. After a miss the position is npos, from which nothing more could be
            // found, so the loop stops at the first missing part.
            at = r.err.find(part, at);
            EXPECT_NE(at, std::string::npos) << "missing: " << part << "\nin: " << r.err;
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(r.out.find("b_wavetrak:"), std::string::npos)
            << "the transcript holds a diagnostic";
    }
}

// A count beyond 32 bits is said with the count run; a run that will take long says so once,
// whether or not standard error is a terminal; and what an interrupted run leaves (a b.out cut
// short beside the synthesis of the run before) is refused by the companions.
TEST(Diagnostics, ALongRunSaysSoAndWhatAnInterruptedRunLeavesIsRefused) {
    TempDir dir;
    write_record(dir, "300\n1\n12 2\n");
    // A finished run comes first, so that its synthesis is there when the next run is cut short.
    ASSERT_EQ(testing::run_program(dir).status, 0);
    dir.write("wavetrak.in", "999999999999\n1\n12 2\n");
    testing::ProgramResult r =
        testing::run_command(dir, "timeout 6 '" WAVETRAK_BINARY "' > /dev/null");
    // timeout exits with 124 when it had to stop the command, so this also shows that the run was
    // still going after 6 seconds. The count run instead, 2147483647, is the largest 32-bit signed
    // integer.
    EXPECT_EQ(r.status, 124);
    EXPECT_NE(r.err.find("b_wavetrak: wavetrak.in: 999999999999 trials per frequency is more "
                         "than the program counts; 2147483647 are run instead\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("b_wavetrak: at its pace so far this run takes about "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" trials in each of 1 band)\n"), std::string::npos) << r.err;
    // Skipping leaves the test here; the checks above have been made whether or not the companions
    // exist.
    if (!testing::companions_built()) GTEST_SKIP() << "the companions are not built here";
    r = testing::run_command(dir, testing::tool("b_wavetrak-refine"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("b_wavetrak-refine: ./b.out holds 0 components where wavetrak.in has 1 "
                         "band: the run that wrote it did not finish, or wavetrak.in changed "
                         "since; run b_wavetrak again\n"),
              std::string::npos)
        << r.err;
    r = testing::run_command(dir, testing::tool("b_wavetrak-spectrum"));
    EXPECT_EQ(r.status, 1);
    // The refusal must come before the output is created, so that no spectrum is left behind from
    // mismatched files.
    EXPECT_FALSE(dir.exists("spectrum.out"));
}

// Standard error is compared whole, which fixes both the order of the two messages and that
// nothing else is said. The transcript must show a frequency case, proof that the fit ran despite
// the early warning, and must end in its own wording of the failure, without the system's reason.
TEST(Diagnostics, AMissingReferenceIsNamedBeforeTheFitAndItsFailureOnStandardError) {
    TempDir dir;
    write_record(dir, "300\n1\n12 2\n");
    std::filesystem::remove(dir.path() / "a.in");
    testing::ProgramResult r = testing::run_program(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "b_wavetrak: a.in cannot be opened (No such file or directory): the fit will run, but "
        "the synthesis will fail\n"
        "b_wavetrak: Failed to open file: a.in (No such file or directory)\n");
    EXPECT_NE(r.out.find("frequency case 1"), std::string::npos);
    const std::string last = "\n Failed to open file: a.in \n";
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

TEST(ThreadCount, FollowsTheCpuSet) {
    if (std::system("command -v taskset > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "taskset is missing";
    TempDir dir;
    testing::ProgramResult one =
        testing::run_command(dir, "taskset -c 0 " + program + " --version");
    ASSERT_EQ(one.status, 0) << one.err;
    // The space after the 1 keeps a count such as 12 from matching.
    EXPECT_NE(one.out.find("threads: 1 "), std::string::npos) << one.out;
}

}  // namespace
}  // namespace wavetrak
