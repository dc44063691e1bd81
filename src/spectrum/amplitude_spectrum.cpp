#include "spectrum/amplitude_spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace wavetrak {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// Sums of the 2 x 2 normal equations of a sine and a cosine at one frequency.
struct SineSums {
    double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
};

SineFit solve_sums(const SineSums& m) {
    SineFit fit;
    double scale = std::max(m.cc, m.ss);
    if (!(scale > 0.0)) return fit;
    // Where one term vanishes at every time (to rounding), the other is fitted alone.
    if (m.ss <= 1e-12 * scale) {
        fit.b = m.yc / m.cc;
    } else if (m.cc <= 1e-12 * scale) {
        fit.a = m.ys / m.ss;
    } else {
        double det = m.cc * m.ss - m.cs * m.cs;
        if (det <= 1e-12 * m.cc * m.ss) {
            // Sine and cosine nearly proportional: fit the larger alone.
            if (m.cc >= m.ss) fit.b = m.yc / m.cc;
            else fit.a = m.ys / m.ss;
        } else {
            fit.a = (m.cc * m.ys - m.cs * m.yc) / det;
            fit.b = (m.ss * m.yc - m.cs * m.ys) / det;
        }
    }
    return fit;
}

// Frequencies handled by one job; the rotation is re-anchored on an exact sine at each block.
constexpr int block_frequencies = 256;
// Points advanced together: independent rotations keep the processor busy.
constexpr int group = 4;

// Adds the points [first, last) to the sums of `count` frequencies from f0 by df.
void accumulate(std::span<const double> times, std::span<const double> values, double t_ref,
                double f0, double df, int count, std::size_t first, std::size_t last,
                SineSums* sums) {
    std::size_t i = first;
    for (; i + group <= last; i += group) {
        std::array<double, group> c, s, dc, ds, y;
        for (int p = 0; p < group; ++p) {
            double tau = times[i + p] - t_ref;
            c[p] = std::cos(two_pi * f0 * tau);
            s[p] = std::sin(two_pi * f0 * tau);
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

// The smallest size of at least n whose only prime factors are 2, 3 and 5: FFTW's fastest.
std::size_t fft_size(std::size_t n) {
    for (std::size_t m = std::max<std::size_t>(n, 1);; ++m) {
        std::size_t r = m;
        for (std::size_t p : {2, 3, 5}) {
            while (r % p == 0) r /= p;
        }
        if (r == 1) return m;
    }
}

}  // namespace

Sampling describe_sampling(std::span<const double> times) {
    Sampling s;
    const std::size_t n = times.size();
    if (n == 0) return s;
    s.t_first = times.front();
    s.t_last = times.back();
    s.span = s.t_last - s.t_first;
    if (n < 2 || !(s.span > 0.0) || !std::isfinite(s.span)) return s;
    s.mean_step = s.span / static_cast<double>(n - 1);
    s.nyquist = 0.5 / s.mean_step;
    double tolerance = 1e-3 * s.mean_step + 1e-7 * std::max(std::abs(s.t_first), std::abs(s.t_last));
    s.even = true;
    for (std::size_t i = 0; i < n && s.even; ++i) {
        double line = s.t_first + static_cast<double>(i) * s.mean_step;
        s.even = std::abs(times[i] - line) <= tolerance;
    }
    return s;
}

double SineFit::amplitude() const { return std::hypot(a, b); }

SineFit fit_sine(std::span<const double> times, std::span<const double> values, double t_ref,
                 double hz) {
    SineSums m;
    for (std::size_t i = 0; i < times.size(); ++i) {
        double w = two_pi * hz * (times[i] - t_ref);
        double c = std::cos(w), s = std::sin(w);
        m.cc += c * c;
        m.ss += s * s;
        m.cs += c * s;
        m.yc += values[i] * c;
        m.ys += values[i] * s;
    }
    return solve_sums(m);
}

void least_squares_amplitudes(std::span<const double> times, std::span<const double> values,
                              double f0, double df, std::span<double> out, WorkerPool& pool) {
    if (out.empty()) return;
    double t_ref = times.empty() ? 0.0 : 0.5 * (times.front() + times.back());
    int blocks = static_cast<int>((out.size() + block_frequencies - 1) / block_frequencies);
    auto job = [&](int block) {
        std::size_t j0 = static_cast<std::size_t>(block) * block_frequencies;
        int count = static_cast<int>(std::min<std::size_t>(block_frequencies, out.size() - j0));
        std::array<SineSums, block_frequencies> sums{};
        accumulate(times, values, t_ref, f0 + static_cast<double>(j0) * df, df, count, 0,
                   times.size(), sums.data());
        for (int j = 0; j < count; ++j) out[j0 + j] = solve_sums(sums[j]).amplitude();
    };
    pool.run(blocks, job);
}

std::vector<Spectrum> amplitude_spectra(std::span<const double> times,
                                        std::span<const std::span<const double>> columns,
                                        double f_max, int oversample, WorkerPool& pool) {
    std::vector<Spectrum> spectra(columns.size());
    const std::size_t n = times.size();
    Sampling sampling = describe_sampling(times);
    if (sampling.mean_step <= 0.0) return spectra;
    if (!(f_max > 0.0) || f_max > sampling.nyquist) f_max = sampling.nyquist;
    oversample = std::max(oversample, 1);

    std::vector<double> means;
    for (std::span<const double> values : columns) {
        double mean = 0.0;
        for (double v : values) mean += v;
        means.push_back(mean / static_cast<double>(n));
    }

    if (sampling.even) {
        // One plan for every column, each run on its own buffers, the columns side by side.
        const std::size_t m = fft_size(static_cast<std::size_t>(oversample) * n);
        const double df = 1.0 / (static_cast<double>(m) * sampling.mean_step);
        const std::size_t bins = std::min<std::size_t>(m / 2, static_cast<std::size_t>(f_max / df)) + 1;
        std::vector<double*> in(columns.size());
        std::vector<fftw_complex*> out(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            in[c] = fftw_alloc_real(m);
            out[c] = fftw_alloc_complex(m / 2 + 1);
        }
        fftw_plan plan = columns.empty() ? nullptr
                                         : fftw_plan_dft_r2c_1d(static_cast<int>(m), in[0], out[0], FFTW_ESTIMATE);
        auto job = [&](int c) {
            std::span<const double> values = columns[static_cast<std::size_t>(c)];
            double* x = in[static_cast<std::size_t>(c)];
            fftw_complex* y = out[static_cast<std::size_t>(c)];
            for (std::size_t i = 0; i < n; ++i) x[i] = values[i] - means[static_cast<std::size_t>(c)];
            std::fill(x + n, x + m, 0.0);
            fftw_execute_dft_r2c(plan, x, y);
            Spectrum& spectrum = spectra[static_cast<std::size_t>(c)];
            spectrum.by_fft = true;
            spectrum.df = df;
            spectrum.amplitude.resize(bins);
            for (std::size_t k = 0; k < bins; ++k) {
                // hypot only where the squares could overflow: it is several times slower.
                double re = y[k][0], im = y[k][1];
                double size = std::abs(re) < 1e150 && std::abs(im) < 1e150 ? std::sqrt(re * re + im * im)
                                                                            : std::hypot(re, im);
                spectrum.amplitude[k] = 2.0 * size / static_cast<double>(n);
            }
        };
        pool.run(static_cast<int>(columns.size()), job);
        if (plan) fftw_destroy_plan(plan);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            fftw_free(out[c]);
            fftw_free(in[c]);
        }
    } else {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::vector<double> centred(columns[c].begin(), columns[c].end());
            for (double& v : centred) v -= means[c];
            Spectrum& spectrum = spectra[c];
            spectrum.df = 1.0 / (static_cast<double>(oversample) * sampling.span);
            spectrum.amplitude.resize(static_cast<std::size_t>(f_max / spectrum.df) + 1);
            least_squares_amplitudes(times, centred, 0.0, spectrum.df, spectrum.amplitude, pool);
        }
    }
    for (std::size_t c = 0; c < columns.size(); ++c) spectra[c].amplitude[0] = std::abs(means[c]);
    return spectra;
}

Spectrum amplitude_spectrum(std::span<const double> times, std::span<const double> values,
                            double f_max, int oversample, WorkerPool& pool) {
    const std::span<const double> columns[] = {values};
    std::vector<Spectrum> spectra = amplitude_spectra(times, columns, f_max, oversample, pool);
    return spectra.empty() ? Spectrum{} : std::move(spectra[0]);
}

}  // namespace wavetrak
