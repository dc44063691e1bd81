/*
 * Estimates the rounding in each value from its own shortest decimal form, then uses medians over
 * the record to limit values that merely look round.
 */
#include "formats/value_rounding.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace wavetrak {
namespace {

// Half the unit of the last digit of v's shortest decimal form; at most 0.5 for an integer.
double own_rounding(double v) {
    if (v == 0.0 || !std::isfinite(v)) return 0.0;
    char text[40];
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
    const char* e = std::find(text, written.ptr, 'e');
    int digits = 0;
    for (const char* p = text; p < e; ++p) digits += *p >= '0' && *p <= '9' ? 1 : 0;
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over.
    if (e < written.ptr) std::from_chars(e + (e[1] == '+' ? 2 : 1), written.ptr, exponent);
    // For 0.25 the text is 2.5e-01: 2 digits and exponent -1 give 0.5 * 10^-2 = 0.005.
    const double rounding = 0.5 * std::pow(10.0, exponent - (digits - 1));
    return v == std::trunc(v) ? std::min(rounding, 0.5) : rounding;
}

// Takes a copy because nth_element reorders it; an even count gives the upper of the two middle
// values.
double median_of(std::vector<double> xs) {
    if (xs.empty()) return 0.0;
    const auto middle = xs.begin() + static_cast<std::ptrdiff_t>(xs.size() / 2);
    std::nth_element(xs.begin(), middle, xs.end());
    return *middle;
}

}  // namespace

std::vector<double> value_roundings(std::span<const double> values) {
    std::vector<double> rounding(values.size());
    std::vector<double> absolute, relative;
    absolute.reserve(values.size());
    relative.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        rounding[i] = own_rounding(values[i]);
        // Zeros and non-finite values have rounding 0 and would drag the medians down.
        if (rounding[i] > 0.0) {
            absolute.push_back(rounding[i]);
            relative.push_back(rounding[i] / std::abs(values[i]));
        }
    }
    const double typical = median_of(std::move(absolute));
    const double typical_relative = median_of(std::move(relative));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Among values like 1.234 (rounding 0.0005, relative about 0.0004), a 2 claims 0.5 but is
        // held to about 0.008.
        const double cap = 10.0 * std::max(typical, std::abs(values[i]) * typical_relative);
        rounding[i] = std::min(rounding[i], cap);
    }
    return rounding;
}

}  // namespace wavetrak
