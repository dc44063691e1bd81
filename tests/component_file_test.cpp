/*
 * These tests pin down the text format that carries components between write and read. One checks
 * the written bytes exactly, others feed hand-made or freshly written text to the reader, and the
 * last holds the in-memory rounding of stored_components to the result of a real write and read.
 * Tests that read share one file-level table. Where a test writes and then reads the same stream,
 * it must rewind in between.
 */
#include "formats/component_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support.h"

namespace wavetrak {
namespace {

using testing::contents;
using testing::input_file;

std::vector<Component> table;

TEST(ComponentFile, TwoPiIsTwiceTheArcTangentOfZeroAndMinusOne) {
    // Every frequency in Hz is omega / two_pi: the constant must be the program's own.
    const double pi_from_atan2 = std::atan2(0.0, -1.0);
    EXPECT_EQ(pi, pi_from_atan2);
    EXPECT_EQ(two_pi, 2.0 * pi_from_atan2);
}

TEST(ComponentFile, WritesTheLeadingFieldAndRecords) {
    std::FILE* file = std::tmpfile();
    write_component_header(file);
    write_component(file, {1.5, 75.39822368615503, 0.25});
    write_component(file, {0.0, 1234567.891, -1e-5});
    // Each field is right-aligned in 15 columns with seven significant digits: 12 spaces and
    // "1.5", or 8 spaces and "1234568" for 1234567.891. No newline follows the last record.
    EXPECT_EQ(contents(file),
              "0"
              "\n" +
                  std::string(12, ' ') + "1.5" + std::string(7, ' ') + "75.39822" +
                  std::string(11, ' ') +
                  "0.25"
                  "\n" +
                  std::string(14, ' ') + "0" + std::string(8, ' ') + "1234568" +
                  std::string(9, ' ') + "-1e-05");
    std::fclose(file);
}

TEST(ComponentFile, ReadsBackToSevenDigits) {
    std::FILE* file = std::tmpfile();
    write_component_header(file);
    write_component(file, {2.0000001234, 62.83185307179586, 6.1});
    std::rewind(file);
    ASSERT_EQ(read_components(file, table), 1);
    // Exact equality holds because the text "2" parses to the same double as the literal; the
    // digits 1234 after the seventh place are lost in writing.
    EXPECT_EQ(table[0].amp, 2.0);
    EXPECT_EQ(table[0].omega, 62.83185);
    EXPECT_EQ(table[0].phase, 6.1);
    std::fclose(file);
}

TEST(ComponentFile, ReadsRecordsWhereverTheLinesBreak) {
    struct ReadCase {
        std::string text;
        int count;
        Component last;
    };
    // Line breaks count as plain white space: "0 1 2\n3 4\n5 6" is the leading 0, then 1 2 3 and 4
    // 5 6. A nan ends the reading but keeps the records before it.
    const ReadCase cases[] = {
        {"0", 0, {}},
        {"", 0, {}},
        {"0\n 1 2 3\n 4 5 6", 2, {4, 5, 6}},
        {"0 1 2\n3 4\n5 6", 2, {4, 5, 6}},
        {"0\n 1 2 3\n 4", 2, {4, 0, 0}},  // a short last record counts; its gaps are 0.0
        {"0\n 1 2 3\n 4 5", 2, {4, 5, 0}},
        {"0\r\n 1 2 3\r\n", 1, {1, 2, 3}},
        {"x\n 1 2 3", 0, {}},  // the leading field stops everything when it is text
        {"0\n 1 2 3\n nan 5 6", 1, {1, 2, 3}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The nines make leftovers visible: a short record must set its gaps to 0.0, not leave 9
        // there.
        table.assign(3, Component{9, 9, 9});
        std::FILE* file = input_file(c.text);
        ASSERT_EQ(read_components(file, table), c.count);
        // With no records, count - 1 would index before the table.
        if (c.count > 0) {
            EXPECT_EQ(table[c.count - 1].amp, c.last.amp);
            EXPECT_EQ(table[c.count - 1].omega, c.last.omega);
            EXPECT_EQ(table[c.count - 1].phase, c.last.phase);
        }
        std::fclose(file);
    }
}

TEST(ComponentFile, ReadsAtMostOneThousandRecords) {
    std::FILE* file = std::tmpfile();
    write_component_header(file);
    for (int q = 1; q <= 1005; ++q) write_component(file, {static_cast<double>(q), 1, 2});
    std::rewind(file);
    EXPECT_EQ(read_components(file, table), max_components);
    // Amplitudes count from 1, so 1000 in the last slot shows that the first records are kept and
    // the five extra ignored.
    EXPECT_EQ(table[max_components - 1].amp, 1000);
    std::fclose(file);
}

TEST(ComponentFile, StoredComponentsAreWhatTheFileReadsBack) {
    // Fields at 7 digits' rounding edges, signs, tiny and huge magnitudes, and more records than
    // the reader takes: the values handed on equal those read back from the written file.
    std::vector<Component> written;
    for (int q = 0; q < 1003; ++q) {
        const double x = static_cast<double>(q);
        // The amplitude crosses 1.0000005 near q = 50, where seven digits turn from 1 to 1.000001.
        written.push_back(
            {1.00000045 + 1e-9 * x, -62.8318549999 * x, std::ldexp(1.0, q % 60 - 30)});
    }
    written[1] = {9.9999995e-300, 1e300, -0.0};
    written[2] = {123456.75, 0.5e-7, 3.14159265};
    std::FILE* file = std::tmpfile();
    write_component_header(file);
    for (const Component& c : written) write_component(file, c);
    std::rewind(file);
    ASSERT_EQ(read_components(file, table), max_components);
    std::fclose(file);
    const std::vector<Component> stored = stored_components(written);
    // Equal sizes show that stored_components also drops the three records beyond the limit, and
    // keep the indexing below in range.
    ASSERT_EQ(stored.size(), table.size());
    for (std::size_t k = 0; k < stored.size(); ++k) {
        EXPECT_EQ(stored[k].amp, table[k].amp) << k;
        EXPECT_EQ(stored[k].omega, table[k].omega) << k;
        EXPECT_EQ(stored[k].phase, table[k].phase) << k;
    }
}

}  // namespace
}  // namespace wavetrak
