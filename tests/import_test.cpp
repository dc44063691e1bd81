// Importing measurements: the delimited-text reader as a table of texts, audio files written
// here by libsndfile and read back, and the importer as a program on its own files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/audio_file.h"
#include "formats/delimited_text.h"
#include "formats/refined_csv.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::TempDir;

TEST(DelimitedText, ReadsTheColumnsAskedFor) {
    struct Case {
        const char* name;
        std::string text;
        DelimitedOptions options;
        std::vector<double> times, values;
        bool header;
    } cases[] = {
        {"CSV, header, columns by name",
         "time,accel,temp\n0,1.5,20\n0.001,2.5,21\n",
         {"time", "temp", 0, 0.0},
         {0, 0.001},
         {20, 21},
         true},
        {"CSV, header, column by number, CRLF and quotes",
         "\"t\",\"a\"\r\n\"0\",\"-1e-3\"\r\n1,+2\r\n",
         {"", "2", 0, 0.0},
         {0, 1},
         {-1e-3, 2},
         true},
        {"TSV without a header", "0\t7\n0.5\t8\n", {}, {0, 0.5}, {7, 8}, false},
        {"blanks, comments and empty lines",
         "# logger\n\n  0   1\n 1 2  \n",
         {},
         {0, 1},
         {1, 2},
         false},
        {"semicolons", "0;3\n2;4\n", {}, {0, 2}, {3, 4}, false},
        {"one column at a sample rate",
         "5\n6\n7\n",
         {"", "", 0, 4.0},
         {0, 0.25, 0.5},
         {5, 6, 7},
         false},
        {"a value column by name at a sample rate",
         "x,y\n1,2\n3,4\n",
         {"", "y", 0, 2.0},
         {0, 0.5},
         {2, 4},
         true},
        {"decimal commas between semicolons",
         "Zeit;Kraft\n-0,5;1,5\n0;-2,25e1\n",
         {"", "", 0, 0.0, false, true},
         {-0.5, 0},
         {1.5, -22.5},
         true},
        {"decimal commas between blanks",
         "0 1,5\n0,25 7\n",
         {"", "", 0, 0.0, false, true},
         {0, 0.25},
         {1.5, 7},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<DelimitedData> data = read_delimited(c.text, "f.csv", c.options);
        ASSERT_TRUE(data) << data.error();
        EXPECT_EQ(data->times, c.times);
        EXPECT_EQ(data->values, c.values);
        EXPECT_EQ(data->header, c.header);
    }
}

TEST(DelimitedText, SaysWhereAndWhatIsWrong) {
    struct Case {
        const char* name;
        std::string text;
        DelimitedOptions options;
        std::string error;
    } cases[] = {
        {"a decimal comma", "0\t1,5\n", {}, "f.csv: line 1, column 2: \"1,5\" has a decimal comma"},
        {"decimal commas between blanks",
         "0,0 1,5\n",
         {},
         "f.csv: line 1, column 1: \"0,0\" has a decimal comma"},
        {"a word among the numbers",
         "t,v\n0,1\n1,abc\n",
         {},
         "f.csv: line 3, column 2: \"abc\" is not a number"},
        {"a short line", "0,1\n1\n", {}, "f.csv: line 2, column 2: the line has 1 column"},
        {"a name the header lacks",
         "t,v\n0,1\n",
         {"", "w", 0, 0.0},
         "f.csv: line 1 names no column \"w\"; its columns are: t, v"},
        {"a name without a header",
         "0,1\n",
         {"t", "", 0, 0.0},
         "f.csv: there is no header line to find the column \"t\""},
        {"one column, no rate",
         "1\n2\n",
         {},
         "f.csv: line 1 holds one column: give the sample rate"},
        {"only a header", "t,v\n", {}, "f.csv: no data lines"},
        {"column 0", "0,1\n", {"0", "", 0, 0.0}, "f.csv: columns are numbered from 1, not 0"},
        {"a decimal point where commas are decimal",
         "0;1,5\n1;2.5\n",
         {"", "", 0, 0.0, false, true},
         "f.csv: line 2, column 2: \"2.5\" has a decimal point in a file read with decimal "
         "commas"},
        {"one column on every line, the delimiter not found",
         "0;1\n1;2\n",
         {"", "", ',', 0.0},
         "f.csv: line 1 holds one column: give the sample rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<DelimitedData> data = read_delimited(c.text, "f.csv", c.options);
        EXPECT_FALSE(data);
        EXPECT_EQ(data.error().substr(0, c.error.size()), c.error) << data.error();
    }
}

// Writes `frames` frames of `channels` channels, sample (f, c) = value(f, c), in `format`.
template <class Value>
void write_audio(const std::string& path, int format, int channels, int rate, int frames,
                 Value value) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) samples.push_back(value(f, c));
    }
    // Integers as given, not scaled from -1 .. 1.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

TEST(AudioFile, ReadsBackWhatWasWritten) {
    TempDir dir;
    auto counts = [](int f, int c) {
        return static_cast<double>((f * 37 + c * 1000) % 30000 - 15000);
    };
    auto floats = [](int f, int c) {
        return static_cast<double>(static_cast<float>(std::sin(0.01 * f + c)));
    };
    struct Case {
        const char* name;
        std::string file;
        int format;
        bool integer;
        double (*value)(int, int);
        double full_scale;  // what --full-scale divides a count by
    } cases[] = {
        {"16-bit WAV", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true, +counts, 32768.0},
        {"float WAV", "b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, +floats, 1.0},
        {"16-bit FLAC", "c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, +counts, 32768.0},
        {"32-bit WAV", "d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, true, +counts, 2147483648.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path() / c.file).string();
        write_audio(path, c.format, 2, 8000, 1000, c.value);
        // Channel 2 from 0.025 s for 0.05 s: frames 200 to 599.
        Result<AudioData> data = read_audio(path, {2, false, 0.025, 0.05});
        ASSERT_TRUE(data) << data.error();
        EXPECT_EQ(data->integer_samples, c.integer);
        ASSERT_EQ(data->values.size(), 400u);
        for (int k = 0; k < 400; ++k) {
            ASSERT_EQ(data->values[k], c.value(200 + k, 1)) << k;
            ASSERT_EQ(data->times[k], (200.0 + k) / 8000.0) << k;
        }
        data = read_audio(path, {1, true, 0.0, -1.0});
        ASSERT_TRUE(data) << data.error();
        ASSERT_EQ(data->values.size(), 1000u);
        EXPECT_EQ(data->values[7], 0.5 * (c.value(7, 0) + c.value(7, 1)));
        data = read_audio(path, {3, false, 0.0, -1.0});
        EXPECT_FALSE(data);
        EXPECT_EQ(data.error(), path + ": there is no channel 3: the file has 2 (numbered from 1)");
        // As fractions of full scale, and the same from the file's bytes in memory.
        data = read_audio(path, {2, false, 0.0, -1.0, true});
        ASSERT_TRUE(data) << data.error();
        const Result<AudioData> from_bytes =
            read_audio_bytes(dir.read(c.file), c.file, {2, false, 0.0, -1.0, true});
        ASSERT_TRUE(from_bytes) << from_bytes.error();
        EXPECT_EQ(from_bytes->values, data->values);
        EXPECT_EQ(from_bytes->times, data->times);
        for (int k : {0, 7, 999}) EXPECT_EQ(data->values[k], c.value(k, 1) / c.full_scale) << k;
    }
    dir.write("text.wav", "not audio");
    const Result<AudioData> refused = read_audio((dir.path() / "text.wav").string(), {});
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.error().find("text.wav: "), std::string::npos);
}

TEST(ImportProgram, MakesARecordTheProgramReadsExactly) {
    TempDir dir;
    const std::string import = testing::tool("b_wavetrak-import");
    // 250,000 frames at 48 kHz: more than the program reads.
    write_audio((dir.path() / "long.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000,
                250000, [](int f, int) { return std::round(8000.0 * std::sin(0.05 * f)); });
    testing::ProgramResult r = testing::run_command(dir, import + " long.wav -o rec");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("250000 points, of which b_wavetrak reads 199999: kept the first 199999"),
              std::string::npos)
        << r.err;
    // Every time reads back as frame / rate exactly, and a.in is b.in.
    const std::string pairs = dir.read("rec/b.in");
    EXPECT_EQ(dir.read("rec/a.in"), pairs);
    std::FILE* in = std::fopen((dir.path() / "rec/b.in").c_str(), "r");
    double t = 0, v = 0;
    int frame = 0;
    bool exact = true;
    while (std::fscanf(in, "%lf %lf", &t, &v) == 2) {
        exact = exact && t == frame / 48000.0 && v == std::round(8000.0 * std::sin(0.05 * frame));
        ++frame;
    }
    std::fclose(in);
    EXPECT_EQ(frame, 199999);
    EXPECT_TRUE(exact);

    // A CSV that fails half-way writes nothing, not even the folder.
    dir.write("bad.csv", "t,v\n0,1\n0.1,2\n0.2,x\n");
    r = testing::run_command(dir, import + " bad.csv -o nothing");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "b_wavetrak-import: bad.csv: line 4, column 2: \"x\" is not a number; mend the "
              "source, or leave such rows out with --drop-invalid\n");
    EXPECT_FALSE(dir.exists("nothing"));

    // --demean and --propose: a proposal the program can run.
    dir.write("tone.csv", [] {
        std::string text = "time;value\n";
        for (int i = 0; i < 2000; ++i) {
            char line[80];
            std::snprintf(line, sizeof line, "%.4f;%.9f\n", i / 1000.0,
                          5.0 + std::sin(2 * M_PI * 37.0 * i / 1000.0));
            text += line;
        }
        return text;
    }());
    r = testing::run_command(dir, import + " tone.csv --demean --propose 1 --trials 500 -o tone");
    ASSERT_EQ(r.status, 0) << r.err;
    double centre = 0, half = 0;
    int trials = 0, bands = 0;
    ASSERT_EQ(std::sscanf(dir.read("tone/wavetrak.in").c_str(), "%d %d %lf %lf", &trials, &bands,
                          &centre, &half),
              4);
    EXPECT_EQ(trials, 500);
    EXPECT_NEAR(centre, 37.0, half);
    // The proposal's model beside its bands, of the b.in and wavetrak.in written: the tone's
    // amplitude and its phase at the record's start (t = 0 here: sin(2 pi 37 t) has phase 0).
    const Result<std::optional<RefinedModel>> proposal = read_proposal_of(dir.path() / "tone");
    ASSERT_TRUE(proposal && *proposal) << (proposal ? "not of these files" : proposal.error());
    ASSERT_EQ((*proposal)->components.size(), 1u);
    EXPECT_NEAR((*proposal)->components[0].amp, 1.0, 1e-6);
    EXPECT_NEAR(std::remainder((*proposal)->components[0].phase, 2 * M_PI), 0.0, 1e-6);
    double sum = 0;
    std::FILE* tone = std::fopen((dir.path() / "tone/b.in").c_str(), "r");
    while (std::fscanf(tone, "%lf %lf", &t, &v) == 2) sum += v;
    std::fclose(tone);
    EXPECT_NEAR(sum / 2000, 0.0, 1e-12);

    testing::expect_command_cases(
        dir, import,
        {
            {"--help", 0, "--sample-rate", ""},
            {"--version", 0, "b_wavetrak-import 1.1", ""},
            {"tone.csv", 2, "", "--output is required"},
            {"tone.csv --mix --channel 2 -o x", 2, "", "--help"},
            {"tone.csv --propose none -o x", 2, "", "--propose takes a whole number"},
            {"missing.flac -o x", 1, "", "b_wavetrak-import: missing.flac: "},
            {"missing.csv -o x", 1, "",
             "b_wavetrak-import: missing.csv: No such file or directory\n"},
        });
}

// What the other programs refuse in b.in the importer refuses before it writes anything, with
// the source's line; --drop-invalid leaves such rows out and says how many; options out of
// range are refused in words.
TEST(ImportProgram, RefusesPointsTheProgramsCannotUse) {
    TempDir dir;
    const std::string import = testing::tool("b_wavetrak-import");
    const std::string head = "t\tv\n0\t1\n";
    const std::string remedy = "; mend the source, or leave such rows out with --drop-invalid\n";
    struct Case {
        const char* name;
        std::string rows;  // after the header and the first point
        std::string error;
        std::string dropped;  // b.in with --drop-invalid
    } cases[] = {
        {"a value that is not a number", "0.001\tNaN\n0.002\t3\n",
         "line 3: point 2 (0.001, nan) is not a finite number" + remedy, "0 1\n0.002 3\n"},
        {"a time that is repeated", "0.001\t2\n0.001\t3\n0.003\t4\n",
         "line 4: the times must increase, but point 3 (time 0.001) does not come after point 2 "
         "(time 0.001), and 1 point out of order in all" +
             remedy,
         "0 1\n0.001 2\n0.003 4\n"},
        {"a time that goes back", "0.002\t2\n0.001\t3\n",
         "line 4: the times must increase, but point 3 (time 0.001) does not come after point 2 "
         "(time 0.002), and 1 point out of order in all" +
             remedy,
         "0 1\n0.002 2\n"},
        {"a value whose square overflows", "0.001\t1e300\n0.002\t3\n",
         "line 3: the value 1e+300 of point 2 is so large that its square overflows" + remedy,
         "0 1\n0.002 3\n"},
        {"a value beyond the doubles", "0.001\t1e999\n0.002\t3\n",
         "line 3, column 2: \"1e999\" is too large for a double\n", "0 1\n0.002 3\n"},
        {"a missing value", "0.001\tNA\n0.002\t3\n",
         "line 3, column 2: \"NA\" is not a number" + remedy, "0 1\n0.002 3\n"},
        {"an empty field", "0.001\t\n0.002\t3\n",
         "line 3, column 2: \"\" is not a number (an empty field)" + remedy, "0 1\n0.002 3\n"},
        {"a row cut short", "0.001\n0.002\t3\n",
         "line 3, column 2: the line has 1 column where line 1 has 2: a row cut short" + remedy,
         "0 1\n0.002 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("in.tsv", head + c.rows);
        std::filesystem::remove_all(dir.path() / "r");
        testing::ProgramResult r = testing::run_command(dir, import + " in.tsv -o r");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "b_wavetrak-import: in.tsv: " + c.error);
        EXPECT_FALSE(dir.exists("r"));
        r = testing::run_command(dir, import + " in.tsv -o r --drop-invalid");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("b_wavetrak-import: in.tsv: left out "), std::string::npos);
        EXPECT_EQ(dir.read("r/b.in"), c.dropped);
    }
    testing::expect_command_cases(
        dir, import,
        {
            {"in.tsv -o x --every 0", 2, "",
             "b_wavetrak-import: --every takes a whole number of "
             "1 or more, not 0\n"},
            {"in.tsv -o x --trials 0", 2, "", ": --trials takes a whole number of 1 or more"},
            {"in.tsv -o x --duration -1", 2, "",
             ": --duration takes a duration in seconds above 0, not -1\n"},
            {"in.tsv -o x --sample-rate -3", 2, "",
             ": --sample-rate takes a number of samples per second above 0, not -3\n"},
            {"in.tsv -o x --detrend 7", 2, "", ": --detrend takes a whole number from 0 to 5"},
            {"in.tsv -o x --start -1", 2, "", ": --start takes a time in seconds of 0 or more"},
        });
}

// --sigma puts each kept point's standard deviation into sigma.in, in b.in's order, whatever
// rows --drop-invalid and --every leave out; a sigma that is not a positive number is refused
// with its line.
TEST(ImportProgram, WritesEachKeptPointsSigmaBesideTheRecord) {
    TempDir dir;
    const std::string import = testing::tool("b_wavetrak-import");
    dir.write("in.csv", "t,v,s\n0,1,0.5\n1,NA,0.25\n2,3,2\n3,4,1e-3\n4,5,8\n");
    testing::ProgramResult r =
        testing::run_command(dir, import + " in.csv --sigma s --drop-invalid --every 2 -o r");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("r/b.in"), "0 1\n3 4\n");
    EXPECT_EQ(dir.read("r/sigma.in"), "0.5\n0.001\n");
    EXPECT_NE(r.out.find("r/sigma.in: the standard deviation of each point (column s), from "
                         "0.001 to 0.5"),
              std::string::npos);
    dir.write("bad.csv", "t,v,s\n0,1,0.5\n1,2,0\n");
    dir.write("tone.wav", "");
    testing::expect_command_cases(
        dir, import,
        {
            {"bad.csv --sigma s -o b", 1, "",
             "b_wavetrak-import: bad.csv: line 3: the standard deviation (column s) is 0: each "
             "must be a positive number; mend the source\n"},
            {"in.csv --sigma 3 -o c", 1, "", "line 3, column 2: \"NA\" is not a number"},
            {"tone.wav --sigma 2 -o d", 2, "", "--sigma takes a column of a delimited text"},
            {"in.csv --sigma s --all-channels -o e", 2, "", "--sigma excludes --all-channels"},
        });
    EXPECT_FALSE(dir.exists("b"));
}

// A new record never lands beside the results of another: into a folder that holds them the
// importer refuses; --force replaces the record and removes them, but only once the new record
// is written.
TEST(ImportProgram, NeverLeavesResultsOfOtherDataBesideANewRecord) {
    TempDir dir;
    const std::string import = testing::tool("b_wavetrak-import");
    dir.write("old.csv", "0,1\n0.1,2\n0.2,1\n");
    dir.write("new.csv", "0,5\n0.1,6\n0.2,5\n");
    ASSERT_EQ(testing::run_command(dir, import + " old.csv -o r").status, 0);
    for (const char* name : {"b.out", "synth.out", "refined.csv", "fit.png"}) {
        dir.write(std::string("r/") + name, "earlier\n");
    }
    const char* const joint[] = {"modes.csv",
                                 "mac.csv",
                                 "modes.png",
                                 "modes.svg",
                                 "refined_unconverged.csv",
                                 "modes_unconverged.csv"};
    dir.write("r/notes.txt", "the user's own\n");
    testing::ProgramResult r = testing::run_command(dir, import + " new.csv -o r");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "b_wavetrak-import: r holds results of the record imported before (b.out, "
              "synth.out, refined.csv, fit.png): nothing written; import into a new folder, or "
              "add --force to replace the record and remove them\n");
    EXPECT_EQ(dir.read("r/b.in"), "0 1\n0.1 2\n0.2 1\n");
    // A source that cannot be read leaves the folder as it was, --force or not.
    r = testing::run_command(dir, import + " missing.csv -o r --force");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(dir.exists("r/b.out"));
    for (const char* name : joint) dir.write(std::string("r/") + name, "earlier\n");
    r = testing::run_command(dir, import + " new.csv -o r --force");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : joint) EXPECT_FALSE(dir.exists(std::string("r/") + name)) << name;
    EXPECT_EQ(dir.read("r/b.in"), "0 5\n0.1 6\n0.2 5\n");
    EXPECT_EQ(dir.read("r/a.in"), "0 5\n0.1 6\n0.2 5\n");
    for (const char* name : {"b.out", "synth.out", "refined.csv", "fit.png"}) {
        EXPECT_FALSE(dir.exists(std::string("r/") + name)) << name;
    }
    EXPECT_EQ(dir.read("r/notes.txt"), "the user's own\n");
}

// What a logger or a spreadsheet hands over is kept and read as given: rows before the trigger
// (negative times) unless --start leaves them out, decimal commas when asked, a .log as text;
// what cannot be read says what to do, a mistyped option names the nearest one.
TEST(ImportProgram, KeepsWhatTheUserGaveAndSaysWhatToDo) {
    TempDir dir;
    const std::string import = testing::tool("b_wavetrak-import");
    dir.write("pre.csv", "t,v\n-0.002,5\n-0.001,6\n0,7\n0.001,8\n0.002,9\n");
    testing::ProgramResult r = testing::run_command(dir, import + " pre.csv -o pre");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("pre/b.in"), "-0.002 5\n-0.001 6\n0 7\n0.001 8\n0.002 9\n");
    ASSERT_EQ(testing::run_command(dir, import + " pre.csv --start 0 -o from0").status, 0);
    EXPECT_EQ(dir.read("from0/b.in"), "0 7\n0.001 8\n0.002 9\n");
    // --duration counts from the first row kept.
    ASSERT_EQ(testing::run_command(dir, import + " pre.csv --duration 0.0025 -o first").status, 0);
    EXPECT_EQ(dir.read("first/b.in"), "-0.002 5\n-0.001 6\n0 7\n");

    dir.write("messung.log", "Zeit;Kraft\n0;1,5\n0,5;-2,25\n");
    r = testing::run_command(dir, import + " messung.log --decimal-comma -o dc");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("dc/b.in"), "0 1.5\n0.5 -2.25\n");
    testing::expect_command_cases(
        dir, import,
        {
            {"messung.log -o x", 1, "",
             "\"1,5\" has a decimal comma; read it with --decimal-comma"},
            {"messung.log --decimal-comma --delimiter , -o x", 2, "",
             "--decimal-comma cannot go with --delimiter ,"},
            {"pre.csv --decya -o x", 2, "", "(did you mean --decay for --decya?)"},
            {"pre.csv --propse 2 -o x", 2, "", "(did you mean --propose for --propse?)"},
            {"pre.csv --frobnicate -o x", 2, "", "--frobnicate\nRun"},
            {"--help", 0, ".csv, .tsv, .txt, .dat, .asc, .prn, .log, .in", ""},
            {"pre.xyz -o x", 1, "", "pre.xyz: No such file or directory"},
        });
    EXPECT_FALSE(dir.exists("x"));
}

// With --propose auto --decay a record that starts before its blow (0.2 s of silence, then a
// 20 ms attack rising into a ring-down of 50 Hz) is taken from where its envelope begins to fall,
// said on standard error; the mode is proposed from there. --start keeps what the user asked for
// (here a start within the attack).
TEST(ImportProgram, TakesARingDownFromWhereItStarts) {
    TempDir dir;
    const std::string import = testing::tool("b_wavetrak-import");
    std::string text = "t,v\n";
    for (int i = 0; i < 2000; ++i) {
        const double t = i / 1000.0, since = t - 0.2;
        const double rise = std::clamp(since / 0.02, 0.0, 1.0);
        const double v = rise * std::exp(-4.0 * std::max(since, 0.0)) *
                         std::sin(2.0 * std::numbers::pi * 50.0 * since);
        char line[64];
        std::snprintf(line, sizeof line, "%.3f,%.9f\n", t, v);
        text += line;
    }
    dir.write("blow.csv", text);
    testing::ProgramResult r =
        testing::run_command(dir, import + " blow.csv --propose auto --decay -o blow");
    ASSERT_EQ(r.status, 0) << r.err;
    double start = 0.0;
    const std::size_t said = r.err.find("the ring-down starts at ");
    ASSERT_NE(said, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + said, "the ring-down starts at %lf", &start), 1);
    EXPECT_GE(start, 0.22);
    EXPECT_LE(start, 0.22 + 1.0 / 50.0);
    double first = 0.0;
    ASSERT_EQ(std::sscanf(dir.read("blow/b.in").c_str(), "%lf", &first), 1);
    EXPECT_EQ(first, start);
    EXPECT_NE(dir.read("blow/wavetrak.in").find("\n50"), std::string::npos)
        << dir.read("blow/wavetrak.in");
    r = testing::run_command(dir,
                             import + " blow.csv --start 0.205 --propose auto --decay -o whole");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ring-down starts"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("whole/b.in").rfind("0.205 ", 0), 0u);
}

// --all-channels: a folder per channel on the same times, each channel's values exactly; with
// --propose, a line in one channel alone gets its band in every folder. A text's time column may
// be anywhere; a channel that fails writes no folder at all.
TEST(ImportProgram, MakesAFolderForEveryChannel) {
    TempDir dir;
    const std::string import = testing::tool("b_wavetrak-import");
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::string text = "a,time,b,c\n";
    for (int i = 0; i < 2000; ++i) {
        const double t = i / 500.0;
        char line[160];
        std::snprintf(line, sizeof line, "%.9f,%.4f,%.9f,%.9f\n",
                      std::sin(2 * M_PI * 12.0 * t) + noise(rng), t,
                      -0.5 * std::sin(2 * M_PI * 12.0 * t) + noise(rng),
                      0.3 * std::sin(2 * M_PI * 31.0 * t) + noise(rng));
        text += line;
    }
    dir.write("three.csv", text);
    testing::ProgramResult r = testing::run_command(
        dir, import + " three.csv --time time --all-channels --propose auto -o rec");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* folder : {"rec/ch1", "rec/ch2", "rec/ch3"})
        EXPECT_NE(r.out.find(folder), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("rec/ch4"));
    const std::string bands = dir.read("rec/ch1/wavetrak.in");
    EXPECT_EQ(dir.read("rec/ch2/wavetrak.in"), bands);
    EXPECT_EQ(dir.read("rec/ch3/wavetrak.in"), bands);
    EXPECT_NE(bands.find("\n2\n"), std::string::npos) << bands;  // 12 and 31 Hz
    // Channel 2's values, as the text gives them, at channel 1's times.
    std::istringstream b2(dir.read("rec/ch2/b.in")), b1(dir.read("rec/ch1/b.in"));
    double t1 = 0, v1 = 0, t2 = 0, v2 = 0;
    ASSERT_TRUE(b1 >> t1 >> v1 && b2 >> t2 >> v2);
    EXPECT_EQ(t1, t2);
    std::istringstream first_row(text.substr(text.find('\n') + 1));
    std::string a, time, b;
    std::getline(first_row, a, ',');
    std::getline(first_row, time, ',');
    std::getline(first_row, b, ',');
    EXPECT_EQ(v2, std::stod(b));
    EXPECT_EQ(t2, std::stod(time));
    // Each folder keeps its column's name.
    EXPECT_EQ(dir.read("rec/ch1/channel.txt"), "a\n");
    EXPECT_EQ(dir.read("rec/ch2/channel.txt"), "b\n");
    EXPECT_EQ(dir.read("rec/ch3/channel.txt"), "c\n");

    // A four-channel WAV: four folders, channel c holding sample (f, c).
    write_audio((dir.path() / "four.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4, 8000, 1000,
                [](int f, int c) { return 100.0 * (c + 1) + f % 7; });
    r = testing::run_command(dir, import + " four.wav --all-channels -o wav");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int c = 1; c <= 4; ++c) {
        std::istringstream in(dir.read("wav/ch" + std::to_string(c) + "/b.in"));
        double t = 0, v = 0;
        ASSERT_TRUE(in >> t >> v && in >> t >> v);
        EXPECT_EQ(v, 100.0 * c + 1) << c;
        EXPECT_EQ(dir.read("wav/ch" + std::to_string(c) + "/channel.txt"),
                  "channel " + std::to_string(c) + "\n");
    }
    // A record of one channel imported over one of many leaves no name of the other behind.
    ASSERT_EQ(
        testing::run_command(dir, import + " three.csv --time time --value a -o rec/ch1").status,
        0);
    EXPECT_FALSE(dir.exists("rec/ch1/channel.txt"));
    // --all-channels takes no channel of its own; a bad row in any channel writes nothing.
    dir.write("bad.csv", "t,x,y\n0,1,2\n0.1,2,x\n0.2,3,4\n");
    testing::expect_command_cases(
        dir, import,
        {{"four.wav --all-channels --channel 2 -o w2", 2, "", "excludes"},
         {"bad.csv --all-channels -o none", 1, "", "bad.csv: line 3, column 3"}});
    EXPECT_FALSE(dir.exists("none"));
}

}  // namespace
}  // namespace wavetrak
