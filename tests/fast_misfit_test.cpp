// The fast rejection's floor against the exact error summed directly, on hostile trials.
#include "fit/fast/fast_misfit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace wavetrak {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The exact loop: std::sin, every square, in index order.
double direct_error(const std::vector<double>& time, const std::vector<double>& amplitude,
                    const Component& trial) {
    double sum = 0.0;
    for (std::size_t i = 1; i < time.size(); ++i) {
        double d = amplitude[i] - std::sin(time[i] * trial.omega - trial.phase) * trial.amp;
        sum += d * d;
    }
    return std::sqrt(sum);
}

struct BoundCase {
    std::string name;
    int n;
    double dt;        // time step
    double t0;        // first time
    double scale;     // of the signal's values
    double value_hz;  // of the signal
    Component trial;
    double poison = 0;  // a value put at point n / 2 when not 0
};

const std::vector<BoundCase> bound_cases = {
    {"ordinary", 5000, 1e-3, 0, 1.0, 12, {1.0, 2 * M_PI * 12.01, 0.3}},
    {"near fit", 5000, 1e-3, 0, 1.0, 12, {1.0, 2 * M_PI * 12, 0.0}},
    {"tail only", 13, 1e-3, 0, 1.0, 12, {0.7, 2 * M_PI * 11, 1.0}},
    {"large values", 3000, 1e-3, 0, 1e150, 30, {1e150, 2 * M_PI * 31, 2.0}},
    {"values whose squares overflow", 3000, 1e-3, 0, 1e160, 30, {1e160, 2 * M_PI * 31, 2.0}},
    {"huge amplitude", 3000, 1e-3, 0, 1.0, 30, {1e200, 2 * M_PI * 31, 2.0}},
    {"tiny amplitude", 3000, 1e-3, 0, 1e-300, 30, {1e-300, 2 * M_PI * 29, 0.5}},
    {"subnormal values", 3000, 1e-3, 0, 1e-310, 30, {3e-310, 2 * M_PI * 29, 0.5}},
    {"arguments at the sine's range", 4000, 1.0, 9e5, 1.0, 0.1, {1.0, 1.0e9, 6.0}},
    {"long record", 199999, 1.0 / 48000, 0, 0.8, 250, {0.8, 2 * M_PI * 250.3, 0.4}},
    {"an infinite value", 3000, 1e-3, 0, 1.0, 30, {1.0, 2 * M_PI * 31, 2.0}, inf},
    {"a not-a-number value", 3000, 1e-3, 0, 1.0, 30, {1.0, 2 * M_PI * 31, 2.0}, nan},
};

// A case's times and values at indices 1..n (index 0 unused, as the exact loop above reads them).
std::pair<std::vector<double>, std::vector<double>> points_of(const BoundCase& c) {
    std::vector<double> time(static_cast<std::size_t>(c.n) + 1, 0.0);
    std::vector<double> amplitude(time.size(), 0.0);
    for (int i = 1; i <= c.n; ++i) {
        time[i] = c.t0 + (i - 1) * c.dt;
        amplitude[i] = c.scale * std::sin(2 * M_PI * c.value_hz * time[i] - 0.1);
    }
    if (c.poison != 0 || std::isnan(c.poison)) amplitude[c.n / 2] = c.poison;
    return {time, amplitude};
}

// The kernels' sine is within fast_sine_error of the true sine, so within that and 2^-52 of the
// C library's, at every size of argument up to the range, at the multiples of pi/2 where the
// reduction leaves the least and the most, and in the vector lanes and the lone points alike.
TEST(FastMisfit, TheKernelsSineIsWithinItsBound) {
    if (fast_kernels().empty()) GTEST_SKIP() << "built without the vector kernels";
    std::vector<double> arguments = {0.0,
                                     1e-300,
                                     -1e-20,
                                     0.5,
                                     1.35,
                                     1.5707963267948966,
                                     2.0,
                                     3.141592653589793,
                                     4.71238898038469,
                                     1e15,
                                     -1e15};
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 4000; ++k) {
        const double x = std::pow(10.0, -3.0 + 18.0 * unit(random));
        arguments.push_back(k % 2 == 0 ? x : -x);
        // Near a multiple of pi/2 of every size.
        const double m = std::floor(std::pow(10.0, 14.5 * unit(random)));
        arguments.push_back(m * 1.5707963267948966 + (unit(random) - 0.5) * 1e-6);
    }
    constexpr int copies = 16;  // whole vectors of one argument
    const double bound = fast_sine_error + 0x1p-52;
    for (const FastKernel& kernel : fast_kernels()) {
        SCOPED_TRACE(kernel.name);
        double worst = 0.0;
        for (double x : arguments) {
            std::vector<double> time(copies, x), amplitude(copies, std::sin(x));
            const Component trial{1.0, 1.0, 0.0};
            const double vector_sum =
                kernel.sum_of_squares(time.data(), amplitude.data(), 0, copies - 1, trial);
            const double lone_sum =
                kernel.sum_of_squares(time.data(), amplitude.data(), 0, 0, trial);
            const double vector_error = std::sqrt(vector_sum / copies);
            const double lone_error = std::sqrt(lone_sum);
            ASSERT_LE(vector_error, bound * (1 + 1e-9)) << "x = " << x;
            ASSERT_LE(lone_error, bound * (1 + 1e-9)) << "x = " << x;
            worst = std::max({worst, vector_error, lone_error});
        }
        // The bound is not idle: the polynomial's error shows near the reduction's ends.
        EXPECT_GT(worst, 1e-14);
    }
}

// The floor never exceeds the exact error; where the error is an ordinary number the floor is
// within a hair of it, so all but the closest decisions are made fast. An exact error within
// 1e-12 relative of the error to beat, on either side, is rejected only when it cannot win.
TEST(FastMisfit, FloorNeverExceedsTheExactError) {
    if (fast_kernels().empty()) GTEST_SKIP() << "built without the vector kernels";
    for (const BoundCase& c : bound_cases) {
        const auto [time, amplitude] = points_of(c);
        const double exact = direct_error(time, amplitude, c.trial);
        for (const FastKernel& kernel : fast_kernels()) {
            SCOPED_TRACE(c.name + ", " + kernel.name);
            double sum = kernel.sum_of_squares(time.data(), amplitude.data(), 1, c.n, c.trial);
            double floor = exact_error_floor(sum, c.n, c.n, c.trial.amp);
            if (std::isnan(floor)) {
                EXPECT_FALSE(std::isfinite(sum)) << "no floor for a finite sum";
                continue;
            }
            EXPECT_LE(floor, exact) << "fast " << std::sqrt(sum);
            if (std::isfinite(exact) && exact > 1e-290) {
                EXPECT_GT(floor, exact * (1 - 1e-9)) << "the floor is needlessly low";
            }
            // Partial sums give floors of the whole too.
            double half = kernel.sum_of_squares(time.data(), amplitude.data(), 1, c.n / 2, c.trial);
            double half_floor = exact_error_floor(half, c.n / 2, c.n, c.trial.amp);
            EXPECT_FALSE(half_floor > exact);
            for (double side : {1 - 1e-12, 1 + 1e-12}) {
                double best_error = exact * side;
                bool rejected = floor >= best_error;
                EXPECT_FALSE(rejected && exact < best_error) << "side " << side;
            }
        }
    }
}

// The block kernel's floors, a trial per lane, hold the same way; trials whose arguments leave
// the sine's range are the search's to leave out, so the cases stop short of them.
TEST(FastMisfit, BlockFloorsNeverExceedTheExactErrors) {
    if (fast_kernels().empty()) GTEST_SKIP() << "built without the vector kernels";
    for (const BoundCase& c : bound_cases) {
        if (c.n > 5000 || c.t0 != 0) continue;
        const auto [time, amplitude] = points_of(c);
        TrialBlock block;
        std::vector<Component> trials;
        for (int k = 0; k < trial_block; ++k) {
            Component trial = c.trial;
            trial.omega *= 1 + 1e-3 * k;
            trial.amp *= (k % 2 == 0 ? 1 : -1) * (1 - 0.01 * k);
            block.amp[k] = trial.amp;
            block.omega[k] = trial.omega;
            block.phase[k] = trial.phase;
            trials.push_back(trial);
        }
        for (const FastKernel& kernel : fast_kernels()) {
            SCOPED_TRACE(c.name + ", " + kernel.name);
            alignas(64) double floors[trial_block];
            kernel.block_floors(time.data() + 1, amplitude.data() + 1, c.n, block,
                                floor_terms(c.n, c.n), floors);
            for (int k = 0; k < trial_block; ++k) {
                const double exact = direct_error(time, amplitude, trials[k]);
                if (std::isnan(floors[k])) {
                    EXPECT_FALSE(std::isfinite(exact)) << "no floor for a finite error, lane " << k;
                    continue;
                }
                EXPECT_LE(floors[k], exact) << "lane " << k;
                if (std::isfinite(exact) && exact > 1e-290) {
                    EXPECT_GT(floors[k], exact * (1 - 1e-9)) << "lane " << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace wavetrak
