/*
 * Locates the start of a transient in two ways: find_onset walks through consecutive time blocks
 * and compares each one's scatter with the block before, while ringdown_start weighs the whole
 * record's excursions from its mean. Neither keeps state between calls, and both report failure as
 * NaN, which callers must test for with std::isnan.
 */
#include "spectrum/onset.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wavetrak {

double find_onset(std::span<const double> times, std::span<const double> values, double block,
                  double jump) {
    constexpr std::size_t fewest = 8;
    const double none = std::numeric_limits<double>::quiet_NaN();
    if (times.empty() || !(block > 0.0) || values.size() < times.size()) return none;
    double last_mean = 0.0, last_rms = 0.0;
    bool have_last = false;
    std::size_t begin = 0;
    for (double start = times.front(); begin < times.size(); start += block) {
        std::size_t end = begin;
        while (end < times.size() && times[end] < start + block) ++end;
        const std::size_t n = end - begin;
        if (n < fewest) {
            // A sparse block or a gap breaks the chain: the next full block only sets a new
            // baseline.
            have_last = false;
            begin = end;
            continue;
        }
        double mean = 0.0, squares = 0.0;
        for (std::size_t i = begin; i < end; ++i) mean += values[i];
        mean /= static_cast<double>(n);
        for (std::size_t i = begin; i < end; ++i)
            squares += (values[i] - mean) * (values[i] - mean);
        const double rms = std::sqrt(squares / static_cast<double>(n));
        // After a flat block last_rms is 0 and the ratio test passes for anything, so rms > 0
        // keeps a run of constant values from counting.
        if (have_last && rms >= jump * last_rms && rms > 0.0) {
            for (std::size_t i = begin; i < end; ++i)
                if (std::abs(values[i] - last_mean) > jump * last_rms) return times[i];
            return times[begin];
        }
        last_mean = mean, last_rms = rms, have_last = true;
        begin = end;
    }
    return none;
}

double ringdown_start(std::span<const double> times, std::span<const double> values) {
    const std::size_t n = std::min(times.size(), values.size());
    if (n < 16) return std::numeric_limits<double>::quiet_NaN();
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += values[i];
    mean /= static_cast<double>(n);
    const std::size_t block = std::max<std::size_t>(8, n / 200);
    std::size_t peak = 0;
    double largest = 0.0, first = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double excursion = std::abs(values[i] - mean);
        if (i < block) first = std::max(first, excursion);
        if (excursion > largest) largest = excursion, peak = i;
    }
    // With 4000 points the first block is 20 points; a constant record gives 0 >= 0 and so its
    // first time.
    return first >= 0.5 * largest ? times[0] : times[peak];
}

}  // namespace wavetrak
