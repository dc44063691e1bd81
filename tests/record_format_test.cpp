#include "formats/record_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace wavetrak {
namespace {

std::string printf_record(double time, double value) {
    char text[128];
    std::snprintf(text, sizeof text, "\n %14.7e \t %14.7e", time, value);
    return text;
}

std::string fast_record(double time, double value) {
    char text[max_record_length];
    return std::string(text, format_record(text, time, value));
}

TEST(FormatRecord, MatchesPrintfOnSpecialValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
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
    for (double a : values) {
        for (double b : values) EXPECT_EQ(fast_record(a, b), printf_record(a, b)) << a << " " << b;
    }
}

TEST(FormatRecord, MatchesPrintfOnRandomDoubles) {
    std::mt19937_64 engine(7);
    for (int i = 0; i < 200000; ++i) {
        double a = 0;
        std::uint64_t bits = engine();
        std::memcpy(&a, &bits, sizeof a);
        double b =
            std::ldexp(static_cast<double>(engine() >> 11), static_cast<int>(engine() % 80) - 93);
        ASSERT_EQ(fast_record(a, b), printf_record(a, b)) << i;
    }
}

// Values whose eighth significant digit is about to round, where a fast formatter would go
// wrong first, and values of every decimal scale near where the formatter changes its method.
TEST(FormatRecord, MatchesPrintfAtRoundingBoundariesAndEveryScale) {
    std::mt19937_64 engine(11);
    std::uniform_int_distribution<int> digits(10000000, 99999999);
    const double nudges[] = {-1e-6, -2e-7, -1e-8, -1e-12,    0.0,       1e-12,
                             1e-8,  2e-7,  1e-6,  0.4999999, -0.4999999};
    for (int scale = -30; scale <= 32; ++scale) {
        for (int i = 0; i < 300; ++i) {
            double m = digits(engine) + 0.5;
            for (double nudge : nudges) {
                double value = (m + nudge) * std::pow(10.0, scale - 7);
                double negative = -value;
                ASSERT_EQ(fast_record(value, negative), printf_record(value, negative)) << value;
            }
        }
    }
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
        std::snprintf(expected, sizeof expected, formats[n - 1], values[0], values[1], values[2],
                      values[3]);
        char text[2 + 4 * max_field_length];
        std::size_t length = format_columns(text, std::span<const double>(values, n));
        EXPECT_EQ(std::string(text, length), expected) << n;
    }
}

}  // namespace
}  // namespace wavetrak
