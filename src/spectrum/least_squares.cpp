/*
 * Fits a sine and a cosine to unevenly spaced values by least squares, at one frequency or over an
 * even grid of them. Each route gathers the five sums of the normal equations and hands them to
 * solve_sums, which deals with the degenerate cases. fit_sine evaluates the sine and cosine
 * directly for every point, while the grid route steps them from one frequency to the next by
 * rotation and splits the grid into blocks for the pool.
 */
#include "spectrum/least_squares.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "formats/record.h"

namespace wavetrak {
namespace {

// Frequencies handled by one job; the rotation is re-anchored on an exact sine at each block.
constexpr int block_frequencies = 256;
// Points advanced together: independent rotations keep the processor busy.
constexpr int group = 4;

// Adds the points [first, last) to the sums of `count` frequencies from f0 by df.
void accumulate(std::span<const double> times, std::span<const double> values, double t_ref,
                double f0, double df, int count, std::size_t first, std::size_t last,
                SineSums* sums) {
    // Whole groups first, the remainder in the loop after: 10 points make two groups of 4 and 2
    // single points.
    std::size_t i = first;
    for (; i + group <= last; i += group) {
        std::array<double, group> c, s, dc, ds, y;
        for (int p = 0; p < group; ++p) {
            double tau = times[i + p] - t_ref;
            c[p] = std::cos(two_pi * f0 * tau);
            s[p] = std::sin(two_pi * f0 * tau);
            // The angle each point turns through when the frequency rises by df; it stays fixed
            // over the whole block, so no further sine or cosine calls are needed.
            dc[p] = std::cos(two_pi * df * tau);
            ds[p] = std::sin(two_pi * df * tau);
            y[p] = values[i + p];
        }
        for (int j = 0; j < count; ++j) {
            SineSums& m = sums[j];
            for (int p = 0; p < group; ++p) {
                m.cc += c[p] * c[p];
                m.ss += s[p] * s[p];
                m.cs += c[p] * s[p];
                m.yc += y[p] * c[p];
                m.ys += y[p] * s[p];
                // Angle addition: cos(u + v) and sin(u + v) from the values at u and v. The new
                // cosine waits in next_c because the sine's update still needs the old one.
                double next_c = c[p] * dc[p] - s[p] * ds[p];
                s[p] = s[p] * dc[p] + c[p] * ds[p];
                c[p] = next_c;
            }
        }
    }
    for (; i < last; ++i) {
        double tau = times[i] - t_ref;
        double c = std::cos(two_pi * f0 * tau), s = std::sin(two_pi * f0 * tau);
        double dc = std::cos(two_pi * df * tau), ds = std::sin(two_pi * df * tau);
        for (int j = 0; j < count; ++j) {
            SineSums& m = sums[j];
            m.cc += c * c;
            m.ss += s * s;
            m.cs += c * s;
            m.yc += values[i] * c;
            m.ys += values[i] * s;
            double next_c = c * dc - s * ds;
            s = s * dc + c * ds;
            c = next_c;
        }
    }
}

}  // namespace

// Solves a ss + b cs = ys and a cs + b cc = yc. A term that cannot be determined keeps its
// coefficient at 0.
SineFit solve_sums(const SineSums& m) {
    SineFit fit;
    double scale = std::max(m.cc, m.ss);
    // No points, or sums that are NaN, give amplitude 0.
    if (!(scale > 0.0)) return fit;
    // Where one term vanishes at every time (to rounding), the other is fitted alone.
    if (m.ss <= 1e-12 * scale) {
        // At 0 Hz the sine is zero throughout and cc is the number of points, so b is the mean of
        // the values.
        fit.b = m.yc / m.cc;
    } else if (m.cc <= 1e-12 * scale) {
        fit.a = m.ys / m.ss;
    } else {
        // Relative to cc * ss this is 1 less the squared correlation of sine and cosine; near 0
        // the division would mostly amplify rounding error.
        double det = m.cc * m.ss - m.cs * m.cs;
        if (det <= 1e-12 * m.cc * m.ss) {
            // Sine and cosine nearly proportional: fit the larger alone.
            if (m.cc >= m.ss)
                fit.b = m.yc / m.cc;
            else
                fit.a = m.ys / m.ss;
        } else {
            // Cramer's rule. With cc = ss = 50, cs = 0 and ys = 100 it gives a = 2.
            fit.a = (m.cc * m.ys - m.cs * m.yc) / det;
            fit.b = (m.ss * m.yc - m.cs * m.ys) / det;
        }
    }
    return fit;
}

// The two terms are a quarter cycle apart, so a = 3 and b = 4 make one sine of amplitude 5.
double SineFit::amplitude() const { return std::hypot(a, b); }

// Calls the sine and cosine afresh for each point, so no rotation error builds up, at a higher
// cost per frequency.
SineFit fit_sine(std::span<const double> times, std::span<const double> values, double t_ref,
                 double hz, std::span<const double> weights) {
    SineSums m;
    for (std::size_t i = 0; i < times.size(); ++i) {
        double w = two_pi * hz * (times[i] - t_ref);
        double c = std::cos(w), s = std::sin(w);
        // A weight of 1 multiplies exactly: the sums are the unweighted ones where none is given.
        const double weight = weights.empty() ? 1.0 : weights[i];
        const double wc = weight * c, ws = weight * s;
        m.cc += wc * c;
        m.ss += ws * s;
        m.cs += wc * s;
        m.yc += values[i] * wc;
        m.ys += values[i] * ws;
    }
    return solve_sums(m);
}

void least_squares_amplitudes(std::span<const double> times, std::span<const double> values,
                              double f0, double df, std::span<double> out, WorkerPool& pool) {
    if (out.empty()) return;
    // The middle of the record keeps the phases small. Moving the reference changes how the sine
    // splits into a and b, but not its amplitude.
    double t_ref = times.empty() ? 0.0 : 0.5 * (times.front() + times.back());
    // Rounded up: 1000 frequencies make 4 blocks, the last with 1000 - 768 = 232.
    int blocks = static_cast<int>((out.size() + block_frequencies - 1) / block_frequencies);
    auto job = [&](int block) {
        std::size_t j0 = static_cast<std::size_t>(block) * block_frequencies;
        int count = static_cast<int>(std::min<std::size_t>(block_frequencies, out.size() - j0));
        std::array<SineSums, block_frequencies> sums{};
        // Starting each block from its own frequency limits the rotation's accumulated rounding to
        // one block's steps.
        accumulate(times, values, t_ref, f0 + static_cast<double>(j0) * df, df, count, 0,
                   times.size(), sums.data());
        // Each job writes only its own stretch of out and keeps its sums on its own stack, so the
        // jobs need no lock.
        for (int j = 0; j < count; ++j) out[j0 + j] = solve_sums(sums[j]).amplitude();
    };
    pool.run(blocks, job);
}

}  // namespace wavetrak
