/*
 * Holds the text formatters to the exact bytes that snprintf gives for the same doubles, and the
 * CSV readers to what their writers produce. Formatter tests build each record twice, by the fast
 * routine and by printf's conversion, and compare whole strings, so padding, signs and exponent
 * width count as much as digits. CSV tests fill a model, write it to text, read it back and
 * compare fields, then feed the readers damaged rows and check how the message begins. Random
 * engines are seeded inside each test, so no test depends on another having run.
 */
#include "formats/record_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "formats/modes_csv.h"
#include "formats/refined_csv.h"
#include "formats/track_csv.h"
#include "formats/value_rounding.h"

namespace wavetrak {
namespace {

// The expected bytes of a record. 14 is a minimum width: -1.7976931e+308 takes 15 characters, so a
// record's length depends on its values.
std::string printf_record(double time, double value) {
    char text[128];
    std::snprintf(text, sizeof text, "\n %14.7e \t %14.7e", time, value);
    return text;
}

// The string is cut at the length format_record returns, so a wrong length fails the comparison
// just as a wrong digit does.
std::string fast_record(double time, double value) {
    char text[max_record_length];
    return std::string(text, format_record(text, time, value));
}

// Each value's rounding is half the unit of its last written digit, whatever its scale; a
// value whose digits end in zeros is held to some ten times its record's typical rounding.
TEST(ValueRounding, HalfTheLastDigitOfEachValue) {
    // The last digit of a whole number is its unit, hence 0.5, and 30 and 120 keep that although
    // they end in a zero. Zero itself has a rounding of 0.
    const double counts[] = {30.0, -7.0, 123457.0, 0.0, 12.0, 120.0};
    // 1.23457 ends at 1e-5, so half a unit is 5e-6; 0.000123457 ends at 1e-9, giving 5e-10. 2.0
    // alone would suggest 0.5, far too coarse beside its neighbours, and is the value held down by
    // the rest of its record.
    const double six_digits[] = {1.23457, 0.000123457, 9.87654, 2.0, 1.23456};
    // Results of arithmetic need all their digits: 0.1 + 0.2 is 0.30000000000000004, whose last
    // digit stands at 1e-17, so its rounding is 5e-18.
    const double computed[] = {0.1 + 0.2, std::sqrt(2.0), 1e-200 / 3.0};
    struct Case {
        std::span<const double> values;
        std::vector<double> expected;
    };
    const Case cases[] = {{counts, {0.5, 0.5, 0.5, 0.0, 0.5, 0.5}},
                          {six_digits, {5e-6, 5e-10, 5e-6, 8.1e-5, 5e-6}},
                          {computed, {5e-18, 5e-17, 5e-218}}};
    for (const Case& c : cases) {
        const std::vector<double> got = value_roundings(c.values);
        // The tolerance is a thousandth of the expected rounding, as these span some two hundred
        // decades. For the expected 0 it is 0 too, so that result must be exact.
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-3 * c.expected[i]) << c.values[i];
    }
}

TEST(FormatRecord, MatchesPrintfOnSpecialValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Besides zeros, infinities and NaNs of both signs, the list holds values at the edge of eight
    // digits. 123456785 is exact in a double, so dropping its ninth digit is a true tie;
    // 1.00000005 is not, so the side its stored value lies on decides. 9.99999995e-5 sits where a
    // carry through all the nines would change the exponent, and its neighbour just below must
    // stay at 9.9999999e-05.
    const double values[] = {0.0,
                             -0.0,
                             inf,
                             -inf,
                             std::nan(""),
                             -std::nan(""),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             1e100,
                             -1e-100,
                             0.5,
                             9.99999995e-5,
                             9.999999949999999e-5,
                             123456785.0,
                             1.00000005,
                             2.5e-8};
    // Each value is tried in both fields with every partner, so a first field that is wider than
    // usual or not a number must still leave the second in its right place.
    for (double a : values) {
        for (double b : values) EXPECT_EQ(fast_record(a, b), printf_record(a, b)) << a << " " << b;
    }
}

TEST(FormatRecord, MatchesPrintfOnRandomDoubles) {
    std::mt19937_64 engine(7);
    for (int i = 0; i < 200000; ++i) {
        double a = 0;
        // Random bits taken as a double spread over all exponents, so subnormals, infinities and
        // NaNs can turn up too. memcpy is the defined way to reinterpret them.
        std::uint64_t bits = engine();
        std::memcpy(&a, &bits, sizeof a);
        // Most random bit patterns are extremely large or small, so the second value is kept to
        // ordinary magnitudes: 53 random bits, which a double holds exactly, times a power of two
        // from 2^-93 to 2^-14, hence below 2^39.
        double b =
            std::ldexp(static_cast<double>(engine() >> 11), static_cast<int>(engine() % 80) - 93);
        // ASSERT rather than EXPECT ends the test at the first mismatch instead of reporting up to
        // 200000 of them.
        ASSERT_EQ(fast_record(a, b), printf_record(a, b)) << i;
    }
}

// A time with two values makes printf's two records, the time written once for both.
TEST(FormatRecord, PairsMatchPrintf) {
    std::mt19937_64 engine(13);
    const double specials[] = {0.0,          -0.0,    std::numeric_limits<double>::infinity(),
                               std::nan(""), -1e-300, 9.99999995e7};
    for (int i = 0; i < 20000; ++i) {
        // One draw in four is a special value. The others subtract 2^52 from a 53-bit integer,
        // which centres it on zero and gives both signs, then scale it by 2^-150 to 2^49.
        auto pick = [&] {
            return engine() % 4 == 0 ? specials[engine() % std::size(specials)]
                                     : std::ldexp(static_cast<double>(engine() >> 11) - 0x1p52,
                                                  static_cast<int>(engine() % 200) - 150);
        };
        const double time = pick();
        const double first = pick();
        const double second = pick();
        // Each record has its own buffer and length, because the two can differ: -1e-300 prints as
        // -1.0000000e-300, 15 characters, where 0 is padded to 14.
        char a[max_record_length];
        char b[max_record_length];
        const auto [first_length, second_length] = format_record_pair(a, b, time, first, second);
        ASSERT_EQ(std::string(a, first_length), printf_record(time, first)) << i;
        ASSERT_EQ(std::string(b, second_length), printf_record(time, second)) << i;
    }
}

// Values whose eighth significant digit is about to round, where a fast formatter would go
// wrong first, and values of every decimal scale near where the formatter changes its method.
TEST(FormatRecord, MatchesPrintfAtRoundingBoundariesAndEveryScale) {
    std::mt19937_64 engine(11);
    std::uniform_int_distribution<int> digits(10000000, 99999999);
    // Offsets from a tie in units of the eighth digit. The small ones fall just beside it on
    // either side; those near one half move the value almost to a whole number, where the eighth
    // digit is not in doubt.
    const double nudges[] = {-1e-6, -2e-7, -1e-8, -1e-12,    0.0,       1e-12,
                             1e-8,  2e-7,  1e-6,  0.4999999, -0.4999999};
    for (int scale = -30; scale <= 32; ++scale) {
        for (int i = 0; i < 300; ++i) {
            // An eight-digit integer plus one half is midway between two printable results:
            // 12345678.5 at scale 0 becomes about 1.23456785, to be written as 1.2345678 or
            // 1.2345679.
            double m = digits(engine) + 0.5;
            for (double nudge : nudges) {
                // The power and the product are themselves rounded, so the value may miss the
                // intended tie slightly. That does no harm, since both formatters are given the
                // same double.
                double value = (m + nudge) * std::pow(10.0, scale - 7);
                double negative = -value;
                ASSERT_EQ(fast_record(value, negative), printf_record(value, negative)) << value;
            }
        }
    }
    // Runs of nines, where rounding up carries through every digit and raises the exponent:
    // 99999999.5 is an exact tie that can become 1.0000000e+08, while 99999999.49999999 must
    // remain 9.9999999e+07.
    for (double nines : {9.99999995e-5, 9.999999949999999e-5, 99999999.5, 99999999.49999999,
                         9.9999999e22, 1e23, 1e-16, 9.99999995e22}) {
        ASSERT_EQ(fast_record(nines, -nines), printf_record(nines, -nines)) << nines;
    }
}

TEST(FormatColumns, MatchesPrintfForOneToFourColumns) {
    const double values[] = {12.5, -3.25e-7, std::nan(""), 1e300};
    const char* formats[] = {"\n %14.7e", "\n %14.7e \t %14.7e", "\n %14.7e \t %14.7e \t %14.7e",
                             "\n %14.7e \t %14.7e \t %14.7e \t %14.7e"};
    for (std::size_t n = 1; n <= 4; ++n) {
        char expected[256];
        // All four values are passed whatever the format: printf ignores arguments beyond those
        // its format uses, so one call serves every column count.
        std::snprintf(expected, sizeof expected, formats[n - 1], values[0], values[1], values[2],
                      values[3]);
        char text[2 + 4 * max_field_length];
        std::size_t length = format_columns(text, std::span<const double>(values, n));
        EXPECT_EQ(std::string(text, length), expected) << n;
    }
}

// refined.csv read back as written: components with and without decay and false-alarm
// probability (and significance, from the notes that give it), the offset and a trend; and the rows
// the writer never writes refused, each with its line and what is wrong.
TEST(RefinedCsv, ReadsWhatIsWrittenAndRefusesRowsItNeverWrites) {
    RefinedModel model;
    RefinedComponent steady;
    steady.amp = 1.25;
    steady.freq_hz = 50.5;
    steady.phase = -0.75;
    steady.fap = 1e-9;
    // The comma and the quotes inside the notes make the writer quote the field and the reader
    // undo it.
    steady.notes = {"a note, with a comma", "and \"quotes\""};
    // The copy takes over the frequency, phase and notes, so only what is set below differs
    // between the two components.
    RefinedComponent damped = steady;
    damped.amp = 0.5;
    damped.decay = 0.125;
    // NaN stands for a number that was not worked out, here and in the fields left at their
    // defaults, such as the steady component's decay.
    damped.fap = std::numeric_limits<double>::quiet_NaN();
    damped.adequacy = 0.75;
    damped.set_insignificant(Significance::model_fails,
                             "not significant: the model does not hold near it: a drift");
    // A second reason must not displace the first: the significance read back below is still
    // expected to be model_fails.
    damped.set_insignificant(Significance::unrated, "unrated: the first reason stays");
    model.components = {steady, damped};
    model.has_offset = true;
    model.offset = 3.5;
    model.offset_sd = 0.25;
    model.trend = {0.5, -0.25};
    model.trend_sd = {0.1, 0.2};
    model.epoch = 1900.0;
    model.inputs = "b.in:10:ab b.out:20:cd";
    // The process id keeps test processes running at the same time from writing over each other's
    // file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("refined_csv_test_" + std::to_string(getpid()));
    const Status written_file = write_refined_csv(path, model);
    ASSERT_TRUE(written_file) << written_file.error();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    const std::string written = text.str();
    // Reading from memory under the name r.csv gives messages a fixed beginning, whatever the
    // temporary path was.
    std::istringstream stream(written);
    const Result<RefinedModel> read_back = read_refined_csv(stream, "r.csv");
    ASSERT_TRUE(read_back) << read_back.error();
    const RefinedModel& read = *read_back;
    ASSERT_EQ(read.components.size(), 2u);
    // Exact equality is meant: the file must carry enough digits to restore the same double, also
    // for values such as 1e-9 and 0.1 that have no exact binary form.
    EXPECT_EQ(read.components[0].amp, 1.25);
    EXPECT_EQ(read.components[0].freq_hz, 50.5);
    EXPECT_EQ(read.components[0].phase, -0.75);
    EXPECT_EQ(read.components[0].fap, 1e-9);
    EXPECT_TRUE(std::isnan(read.components[0].decay));
    EXPECT_EQ(read.components[1].decay, 0.125);
    EXPECT_TRUE(std::isnan(read.components[1].fap));
    EXPECT_TRUE(std::isnan(read.components[0].adequacy));
    EXPECT_EQ(read.components[1].adequacy, 0.75);
    EXPECT_TRUE(read.has_offset);
    EXPECT_EQ(read.offset, 3.5);
    EXPECT_EQ(read.trend, model.trend);
    EXPECT_EQ(read.trend_sd, model.trend_sd);
    EXPECT_EQ(read.epoch, 1900.0);
    EXPECT_EQ(read.inputs, model.inputs);
    EXPECT_EQ(read.components[1].notes, model.components[1].notes);
    EXPECT_EQ(read.components[0].significance, Significance::significant);
    EXPECT_EQ(read.components[1].significance, Significance::model_fails);

    const std::string header = written.substr(0, written.find('\n') + 1);
    // Starts with the comma after the component id, so a case puts any id in front: "1" + row is a
    // valid first component, and row alone has an empty id.
    const std::string row = ",1,0,50,0,0,0,9,,in,1,0,,,,,,,,,,\n";
    const std::string offset = "offset,1,0,,,,,,,in,1,0,,,,,,,,,,\n";
    struct Case {
        const char* name;
        std::string rows;
        std::string error;
    } cases[] = {
        {"an empty component id", "1" + row + row, "r.csv:3: a row without a component"},
        {"a component out of order", "1" + row + "3" + row,
         "r.csv:3: component 3 where 2 should come"},
        {"a repeated component", "1" + row + "1" + row, "r.csv:3: component 1 where 2 should come"},
        {"a repeated offset", "1" + row + offset + offset, "r.csv:4: a second offset row"},
        {"a component after the offset", offset + "1" + row,
         "r.csv:3: component 1 after the offset row"},
        {"a trend before the offset", "trend1,1,0,,,,,,,in,1,0,,,,,,,,,,\n",
         "r.csv:2: trend1 before the offset row"},
        {"trends out of order", offset + "trend2,1,0,,,,,,,in,1,0,,,,,,,,,,\n",
         "r.csv:3: trend2 where trend1 should come"},
        {"a row of another kind", "mean" + row, "r.csv:2: \"mean\" is neither"},
        {"a number with text after it", "1,1.5x,0,50,0,0,0,9,,in,1,0,,,,,,,,,,\n",
         "r.csv:2: cannot be read: 1,1.5x"},
        {"more fields than the header", "1" + row.substr(0, row.size() - 1) + ",extra\n",
         "r.csv:2: more fields than the header names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream bad(header + c.rows);
        const Result<RefinedModel> refused = read_refined_csv(bad, "r.csv");
        EXPECT_FALSE(refused);
        // rfind from position 0 can match only at the start, so this is a prefix test: the message
        // may go on after the expected words.
        EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << refused.error();
    }
}

// Three modes of three channels: a node's undetermined phase, a name with a comma, notes, a
// mode left out of the fit (no shape, so no rows) and numbers not worked out.
SharedModes three_modes() {
    SharedModes modes;
    modes.channels = {"rec/ch1", "rec/ch2", "rec/ch3"};
    modes.names = {"accel x, left", "rec/ch2", "strain"};
    modes.epoch = 0.25;
    for (int k = 0; k < 3; ++k) {
        SharedMode m;
        m.freq_hz = 4.5 + k;
        m.freq_hz_sd = 1e-3;
        m.decay = 0.125 * (k + 1);
        m.decay_sd = 1e-4;
        // The damped frequency and the decay over two pi combine as the sides of a right triangle:
        // 4.5 Hz with a decay of 0.125 gives about 4.500044 Hz.
        m.freq_natural_hz = std::hypot(m.freq_hz, m.decay / (2 * M_PI));
        m.fap = k == 0 ? 0.0 : 1e-7;
        m.significant = true;
        m.notes = {"one, with a comma", "two"};
        // The condition on k leaves the second mode without shape entries; the other two get one
        // entry for each channel, in channel order.
        for (std::size_t c = 0; c < 3 && k != 1; ++c) {
            ShapeEntry e;
            e.amp = 1.5 + c;
            e.amp_sd = 0.01;
            // Relative to the first channel's amplitude of 1.5, so the ratios are 1, 5/3 and 7/3.
            e.ratio = e.amp / 1.5;
            e.phase = c == 2 ? M_PI : 0.0;
            e.phase_sd = c == 0 ? 0.0 : 0.02;
            // Only the third mode at the second channel has no phase, and it is marked not
            // significant along with it.
            e.phase_determined = !(k == 2 && c == 1);
            e.significant = e.phase_determined;
            if (c == 1) e.adequacy = 0.0125;
            m.shape.push_back(e);
        }
        modes.modes.push_back(m);
    }
    return modes;
}

// modes.csv read back as written, and an earlier version's file without the last columns.
TEST(ModesCsv, ReadsWhatIsWritten) {
    const SharedModes modes = three_modes();
    const std::string text = modes_csv_text(modes);
    std::istringstream in(text);
    Result<SharedModes> read_back = read_modes_csv(in, "m.csv");
    ASSERT_TRUE(read_back) << read_back.error();
    SharedModes read = *read_back;
    EXPECT_EQ(read.channels, modes.channels);
    EXPECT_EQ(read.names, modes.names);
    EXPECT_EQ(read.epoch, 0.25);
    ASSERT_EQ(read.modes.size(), 3u);
    // The second mode has no rows of its own, so the reader has to infer it from the step in
    // numbering from mode 1 to mode 3 and keep its place with an empty shape.
    EXPECT_TRUE(read.modes[1].shape.empty());
    for (std::size_t k : {0u, 2u}) {
        EXPECT_EQ(read.modes[k].freq_hz, modes.modes[k].freq_hz);
        EXPECT_EQ(read.modes[k].freq_natural_hz, modes.modes[k].freq_natural_hz);
        EXPECT_EQ(read.modes[k].notes, modes.modes[k].notes);
        EXPECT_TRUE(std::isnan(read.modes[k].zeta));
        ASSERT_EQ(read.modes[k].shape.size(), 3u);
        EXPECT_EQ(read.modes[k].shape[2].phase, M_PI);
        EXPECT_EQ(read.modes[k].shape[1].adequacy, 0.0125);
        EXPECT_TRUE(std::isnan(read.modes[k].shape[0].adequacy));
    }
    EXPECT_FALSE(read.modes[2].shape[1].phase_determined);
    // Writing the model again must give the same bytes, which also covers the columns not compared
    // one by one above.
    EXPECT_EQ(modes_csv_text(read), text);

    // Earlier versions: the header and rows end at the note (the folders stand for the names),
    // or at the name (no adequacy).
    auto cut_at = [&](int fields) {
        std::string earlier;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            bool quoted = false;
            int commas = 0;
            std::size_t cut = 0;
            // Stops just past the comma that ends the wanted number of fields. Commas inside
            // quotes belong to a name or a note and do not count; a doubled quote flips the flag
            // twice and so changes nothing.
            while (cut < line.size() && commas < fields) {
                if (line[cut] == '"') quoted = !quoted;
                if (line[cut] == ',' && !quoted) ++commas;
                ++cut;
            }
            // cut - 1 drops that last comma too. This needs lines with more fields than are kept,
            // or a character of the last field would be lost.
            earlier += line.substr(0, cut - 1) + "\n";
        }
        return earlier;
    };
    std::istringstream old_in(cut_at(23));
    read_back = read_modes_csv(old_in, "m.csv");
    ASSERT_TRUE(read_back) << read_back.error();
    read = *read_back;
    EXPECT_EQ(read.names, modes.channels);
    EXPECT_TRUE(std::isnan(read.modes[0].freq_natural_hz));
    // 26 fields keep the natural frequency and the name and drop only the adequacy, whereas the
    // cut at 23 dropped all of them.
    std::istringstream named_in(cut_at(26));
    read_back = read_modes_csv(named_in, "m.csv");
    ASSERT_TRUE(read_back) << read_back.error();
    read = *read_back;
    EXPECT_EQ(read.names, modes.names);
    EXPECT_EQ(read.modes[0].freq_natural_hz, modes.modes[0].freq_natural_hz);
    EXPECT_TRUE(std::isnan(read.modes[0].shape[1].adequacy));
}

// Rows the writer never writes are refused with their line and what is wrong.
TEST(ModesCsv, RefusesRowsItNeverWrites) {
    const std::string text = modes_csv_text(three_modes());
    const std::string header = text.substr(0, text.find('\n') + 1);
    // The first data row with its newline, so that rows can be joined directly.
    const std::string row2 =
        text.substr(header.size()).substr(0, text.find('\n', header.size()) - header.size() + 1);
    // Takes the row by value and changes the first match in that copy, leaving row2 intact for the
    // other cases. The searched text must be present: replace throws when find returns npos.
    auto with = [&](std::string row, const std::string& from, const std::string& to) {
        return row.replace(row.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::string rows;
        std::string error;
    } cases[] = {
        {"a row of channel 2 first", with(row2, "1,1,", "1,2,"),
         "m.csv:2: a mode's first row is not of channel 1"},
        {"a field too many", with(row2, "\n", ",x\n"),
         "m.csv:2: 28 fields where the header names 27"},
        {"a mode numbered from 0", with(row2, "1,1,", "0,1,"),
         "m.csv:2: the mode and the channel are numbered from 1"},
        {"a frequency that is not a number", with(row2, ",4.5,", ",4.5x,"),
         "m.csv:2: a mode's number or yes or no cannot be read"},
        // A crafted number once made the reader reserve a table of that many modes.
        {"a mode numbered beyond the rows", with(row2, "1,1,", "277777777777777,1,"),
         "m.csv:2: mode 277777777777777 in a file of 1 rows"},
        {"a repeated row", row2 + row2,
         "m.csv:3: the rows are not in the order of the modes and their channels"},
        {"no header", row2, "m.csv: not a modes.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case without a header is recognised by its name and passed on bare, so its message
        // carries no line number.
        std::istringstream bad(c.name == std::string("no header") ? c.rows : header + c.rows);
        const Result<SharedModes> refused = read_modes_csv(bad, "m.csv");
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << refused.error();
    }
}

// track.csv read back as its rows were written: a fitted window of two channels with decays,
// a component left out of a fit and a window passed over, notes with commas; and what it
// refuses.
TEST(TrackCsv, ReadsWhatIsWrittenAndRefusesWhatItIsNot) {
    RefinedComponent c;
    c.freq_hz = 12.5;
    c.freq_hz_sd = 0.003;
    c.amp = 2.25;
    c.amp_sd = 0.125;
    c.phase = -1.5;
    c.fap = 1e-12;
    c.decay = 0.5;
    c.adequacy = 0.016;
    c.notes = {"not significant", "a note, with a comma"};
    RefinedComponent left_out;
    left_out.in_fit = false;
    const RefinedComponent other[] = {c};
    const double rates[] = {-0.25, 0.002, 0.01, 0.003};
    const TrackRowExtras extras{other, 0.5, rates};
    const TrackColumns columns{true, true, 2};
    const std::string heading = "# b_wavetrak-track 1.1: windows of 2 every 1 over b.in (s)\n";
    // The third and fourth arguments are the window's middle and the component number. The last
    // row is given the same full component as the first but also a reason for passing the window
    // over, so its numbers must come out empty and that reason must be its only note.
    const std::string text = heading + track_csv_header(columns) + "\n" +
                             track_csv_row(0, 2, 1, 1, c, columns, "", extras) +
                             track_csv_row(0, 2, 1, 2, left_out, columns, "", extras) +
                             track_csv_row(1, 3, 2, 1, c, columns, "too few points", extras);
    std::istringstream in(text);
    const Result<TrackTable> read = read_track_csv(in, "t.csv");
    ASSERT_TRUE(read) << read.error();
    // The reader keeps the heading without its line end, which is put back for the comparison.
    EXPECT_EQ(read->heading + "\n", heading);
    ASSERT_EQ(read->rows.size(), 3u);
    const TrackRow& first = read->rows[0];
    EXPECT_EQ(first.t_mid, 1.0);
    EXPECT_EQ(first.component, 1u);
    for (auto [got, wanted] : {std::pair{first.fit.freq_hz, c.freq_hz},
                               {first.fit.amp_sd, c.amp_sd},
                               {first.fit.fap, c.fap},
                               {first.fit.decay, c.decay},
                               {first.fit.adequacy, c.adequacy},
                               {first.freq_rate, rates[0]}}) {
        EXPECT_EQ(got, wanted);
    }
    EXPECT_EQ(first.fit.notes, c.notes);
    EXPECT_EQ(read->rows[1].component, 2u);
    EXPECT_TRUE(std::isnan(read->rows[1].fit.freq_hz));
    EXPECT_FALSE(read->rows[1].fit.in_fit);
    EXPECT_TRUE(std::isnan(read->rows[2].fit.amp));
    EXPECT_EQ(read->rows[2].fit.notes, std::vector<std::string>{"too few points"});

    const std::string header = heading + track_csv_header({}) + "\n";
    const struct {
        std::string text, error;
    } cases[] = {
        {"t_start,t_end\n", "t.csv: not a track.csv"},
        {heading + "freq,amp\n", "t.csv:2: not a track.csv header"},
        // A header with the decay but not its deviation once sent the reader past a row's end.
        {heading + track_csv_columns + ",decay,notes\n",
         "t.csv:2: not a track.csv header (decay and decay_sd go together)"},
        {header + "0,2,1,1,12.5\n", "t.csv:3: 5 fields where the header names 14"},
        {header + "0,2,1,0,,,,,,,,,,\n", "t.csv:3: cannot be read"},
        {header + "0,2,1,1,12.5x,,,,,,,,,\n", "t.csv:3: cannot be read"},
        {header + "0,2,1,1,12.5,,,,,,,,x,\n", "t.csv:3: cannot be read"},
    };
    for (const auto& bad : cases) {
        std::istringstream refused_in(bad.text);
        const Result<TrackTable> refused = read_track_csv(refused_in, "t.csv");
        ASSERT_FALSE(refused) << bad.text;
        EXPECT_EQ(refused.error().rfind(bad.error, 0), 0u) << refused.error();
    }
}

}  // namespace
}  // namespace wavetrak
