// Importing measurements: the delimited-text reader as a table of texts, audio files written
// here by libsndfile and read back, and the importer as a program on its own files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/audio_file.h"
#include "formats/delimited_text.h"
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelimitedData data;
        std::string error;
        ASSERT_TRUE(read_delimited(c.text, "f.csv", c.options, data, error)) << error;
        EXPECT_EQ(data.times, c.times);
        EXPECT_EQ(data.values, c.values);
        EXPECT_EQ(data.header, c.header);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelimitedData data;
        std::string error;
        EXPECT_FALSE(read_delimited(c.text, "f.csv", c.options, data, error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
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
    } cases[] = {
        {"16-bit WAV", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true, +counts},
        {"float WAV", "b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, +floats},
        {"16-bit FLAC", "c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, +counts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path() / c.file).string();
        write_audio(path, c.format, 2, 8000, 1000, c.value);
        AudioData data;
        std::string error;
        // Channel 2 from 0.025 s for 0.05 s: frames 200 to 599.
        ASSERT_TRUE(read_audio(path, {2, false, 0.025, 0.05}, data, error)) << error;
        EXPECT_EQ(data.integer_samples, c.integer);
        ASSERT_EQ(data.values.size(), 400u);
        for (int k = 0; k < 400; ++k) {
            ASSERT_EQ(data.values[k], c.value(200 + k, 1)) << k;
            ASSERT_EQ(data.times[k], (200.0 + k) / 8000.0) << k;
        }
        ASSERT_TRUE(read_audio(path, {1, true, 0.0, -1.0}, data, error)) << error;
        ASSERT_EQ(data.values.size(), 1000u);
        EXPECT_EQ(data.values[7], 0.5 * (c.value(7, 0) + c.value(7, 1)));
        EXPECT_FALSE(read_audio(path, {3, false, 0.0, -1.0}, data, error));
        EXPECT_EQ(error, path + ": there is no channel 3: the file has 2 (numbered from 1)");
    }
    AudioData data;
    std::string error;
    dir.write("text.wav", "not audio");
    EXPECT_FALSE(read_audio((dir.path() / "text.wav").string(), {}, data, error));
    EXPECT_NE(error.find("text.wav: "), std::string::npos);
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
    EXPECT_EQ(r.err, "b_wavetrak-import: bad.csv: line 4, column 2: \"x\" is not a number\n");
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

}  // namespace
}  // namespace wavetrak
