#include "spectrum/multiterm.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>

#include "formats/record.h"
#include "spectrum/sampling.h"

namespace wavetrak {
namespace {

// Frequencies handled by one job; the rotation along them starts again from exact sines at each
// block.
constexpr int block_frequencies = 64;

// The weighted sums at one frequency, x = 2 pi f (t - t_ref): of cos(m x) and sin(m x) for
// m = 0 .. 2 terms, and of y cos(m x), y sin(m x) for m = 1 .. terms.
struct HarmonicSums {
    std::array<double, 2 * max_terms + 1> c{}, s{};
    std::array<double, max_terms + 1> yc{}, ys{};
};

// Adds every point to the sums of `count` frequencies from f0 by df.
void accumulate(std::span<const double> times, std::span<const double> y,
                std::span<const double> weights, double t_ref, double f0, double df, int count,
                int terms, HarmonicSums* sums) {
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double tau = times[i] - t_ref;
        const double w = weights.empty() ? 1.0 : weights[i];
        const double wy = w * y[i];
        double c = std::cos(two_pi * f0 * tau), s = std::sin(two_pi * f0 * tau);
        const double dc = std::cos(two_pi * df * tau), ds = std::sin(two_pi * df * tau);
        for (int j = 0; j < count; ++j) {
            HarmonicSums& m = sums[j];
            m.c[0] += w;
            double cm = 1.0, sm = 0.0;  // cos and sin of m x, m from 1 on
            for (int k = 1; k <= 2 * terms; ++k) {
                const double next = cm * c - sm * s;
                sm = sm * c + cm * s;
                cm = next;
                m.c[k] += w * cm;
                m.s[k] += w * sm;
                if (k <= terms) {
                    m.yc[k] += wy * cm;
                    m.ys[k] += wy * sm;
                }
            }
            const double next_c = c * dc - s * ds;
            s = s * dc + c * ds;
            c = next_c;
        }
    }
}

// The normal equations of at most max_terms harmonics and the constant, on the stack.
constexpr int max_columns = 2 * max_terms + 1;
using SmallMatrix =
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, max_columns, max_columns>;
using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, max_columns, 1>;

// The share of chi2_ref that the harmonics take at one frequency, from its sums (the values
// about their weighted mean, so the constant's own sum is 0).
double harmonic_power(const HarmonicSums& m, int terms, double chi2_ref) {
    const int p = 2 * terms + 1;
    // Column 0 the constant; 2n - 1 sin(n x), 2n cos(n x).
    const auto cos_sum = [&](int k) { return m.c[static_cast<std::size_t>(std::abs(k))]; };
    const auto sin_sum = [&](int k) {
        return k < 0 ? -m.s[static_cast<std::size_t>(-k)] : m.s[static_cast<std::size_t>(k)];
    };
    SmallMatrix a(p, p);
    SmallVector b(p);
    a(0, 0) = m.c[0];
    b(0) = 0.0;
    for (int j = 1; j <= terms; ++j) {
        a(0, 2 * j - 1) = a(2 * j - 1, 0) = sin_sum(j);
        a(0, 2 * j) = a(2 * j, 0) = cos_sum(j);
        b(2 * j - 1) = m.ys[static_cast<std::size_t>(j)];
        b(2 * j) = m.yc[static_cast<std::size_t>(j)];
        for (int k = 1; k <= terms; ++k) {
            a(2 * j - 1, 2 * k - 1) = 0.5 * (cos_sum(j - k) - cos_sum(j + k));
            a(2 * j, 2 * k) = 0.5 * (cos_sum(j - k) + cos_sum(j + k));
            a(2 * j - 1, 2 * k) = 0.5 * (sin_sum(j + k) + sin_sum(j - k));
            a(2 * k, 2 * j - 1) = a(2 * j - 1, 2 * k);
        }
    }
    const SmallVector beta = a.colPivHouseholderQr().solve(b);
    const double explained = b.dot(beta);
    return std::isfinite(explained) ? std::clamp(explained / chi2_ref, 0.0, 1.0) : 0.0;
}

}  // namespace

MultitermSpectrum multiterm_spectrum(std::span<const double> times, std::span<const double> values,
                                     std::span<const double> weights, int terms, double f_max,
                                     int oversample, WorkerPool& pool) {
    MultitermSpectrum out;
    const Sampling sampling = describe_sampling(times);
    if (!(sampling.span > 0.0) || terms < 1 || terms > max_terms) return out;
    if (!(f_max > 0.0) || f_max > sampling.nyquist) f_max = sampling.nyquist;
    out.df = 1.0 / (static_cast<double>(std::max(oversample, 1)) * sampling.span);
    out.power.assign(static_cast<std::size_t>(f_max / out.df) + 1, 0.0);

    // The values about their weighted mean, and their weighted sum of squares.
    double sw = 0.0, swy = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double w = weights.empty() ? 1.0 : weights[i];
        sw += w;
        swy += w * values[i];
    }
    const double mean = swy / sw;
    std::vector<double> centred(values.size());
    double chi2_ref = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        centred[i] = values[i] - mean;
        chi2_ref += (weights.empty() ? 1.0 : weights[i]) * centred[i] * centred[i];
    }
    if (!(chi2_ref > 0.0)) return out;
    const double t_ref = 0.5 * (sampling.t_first + sampling.t_last);
    const std::size_t count = out.power.size();
    const int blocks = static_cast<int>((count + block_frequencies - 1) / block_frequencies);
    auto job = [&](int block) {
        const std::size_t j0 = static_cast<std::size_t>(block) * block_frequencies;
        const int n = static_cast<int>(std::min<std::size_t>(block_frequencies, count - j0));
        std::array<HarmonicSums, block_frequencies> sums{};
        accumulate(times, centred, weights, t_ref, static_cast<double>(j0) * out.df, out.df, n,
                   terms, sums.data());
        for (int j = 0; j < n; ++j) {
            if (j0 + static_cast<std::size_t>(j) == 0) continue;
            out.power[j0 + static_cast<std::size_t>(j)] = harmonic_power(sums[j], terms, chi2_ref);
        }
    };
    pool.run(blocks, job);
    return out;
}

}  // namespace wavetrak
