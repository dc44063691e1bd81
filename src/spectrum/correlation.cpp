/*
 * Computes correlation functions by multiplying spectra instead of summing products lag by lag.
 * Each channel is transformed once into `spectra`, which every later step only reads; each channel
 * and reference pair then multiplies two of those spectra, applies the band-pass and transforms
 * back in a worker's own buffers. The two FFTW plans are made once, shared by all jobs, and
 * destroyed after the last transform. The power is summed from the same unfiltered spectra.
 */
#include "spectrum/correlation.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "spectrum/fft_spectrum.h"

namespace wavetrak {
namespace {

// The band-pass's gain at f cycles per sample.
double gain(double f, const CorrelationSettings& s) {
    // The two cuts multiply. Each taper's division is reached only strictly between its two edges,
    // so it never divides by zero. With pass 0.1 and stop 0.2, f = 0.15 gives 0.5 (1 + cos(pi /
    // 2)) = 0.5.
    double g = 1.0;
    if (s.stop < 0.5 && f > s.pass) {
        g = f >= s.stop
                ? 0.0
                : 0.5 * (1.0 + std::cos(std::numbers::pi * (f - s.pass) / (s.stop - s.pass)));
    }
    if (s.low_pass > 0.0 && f < s.low_pass) {
        g *= f <= s.low_stop ? 0.0
                             : 0.5 * (1.0 + std::cos(std::numbers::pi * (s.low_pass - f) /
                                                     (s.low_pass - s.low_stop)));
    }
    return g;
}

// FFTW's buffers, freed with the object.
struct Buffers {
    // A real buffer of `padded` values needs only padded / 2 + 1 complex bins, the rest being
    // their conjugates. Copying is deleted because two owners would free the same memory twice.
    std::vector<double*> real;
    std::vector<fftw_complex*> complex;
    Buffers(std::size_t count, std::size_t padded) : real(count), complex(count) {
        for (std::size_t c = 0; c < count; ++c) {
            real[c] = fftw_alloc_real(padded);
            complex[c] = fftw_alloc_complex(padded / 2 + 1);
        }
    }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers() {
        for (std::size_t c = 0; c < real.size(); ++c) {
            fftw_free(real[c]);
            fftw_free(complex[c]);
        }
    }
};

}  // namespace

Correlations correlation_functions(std::span<const std::span<const double>> channels,
                                   std::span<const std::size_t> references,
                                   const CorrelationSettings& settings, WorkerPool& pool) {
    Correlations out;
    if (channels.empty() || references.empty() || settings.lags == 0) return out;
    const std::size_t n = channels[0].size(), d = std::max<std::size_t>(settings.decimation, 1);
    // The longest lag in samples; the test for zero lags above keeps this subtraction from
    // wrapping. Requiring n > reach leaves at least one product in every mean.
    const std::size_t reach = (settings.lags - 1) * d;
    if (n <= reach) return out;
    // With n = 1000, 51 lags and a decimation of 4, reach is 200 and a length of 1201 is asked
    // for.
    const std::size_t padded = fft_size(n + reach + 1), bins = padded / 2 + 1;
    out.padded = padded;
    const std::size_t n_channels = channels.size(), n_refs = references.size();
    Buffers spectra(n_channels, padded);
    const std::size_t n_pairs = n_channels * n_refs;
    // Limits the work buffers to 64 sets however many pairs there are: 300 pairs take four turns
    // of 64 and one of 44.
    const std::size_t n_workers = std::min<std::size_t>(n_pairs, 64);
    Buffers work(n_workers, padded);
    fftw_plan forward = nullptr, backward = nullptr;
    {
        // FFTW's planner is not thread-safe, while executing a finished plan on separate arrays
        // is. The lock therefore covers planning only, and the jobs run the plans on other buffers
        // from the same allocator, whose alignment matches.
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        forward = fftw_plan_dft_r2c_1d(static_cast<int>(padded), spectra.real[0],
                                       spectra.complex[0], FFTW_ESTIMATE);
        backward = fftw_plan_dft_c2r_1d(static_cast<int>(padded), work.complex[0], work.real[0],
                                        FFTW_ESTIMATE);
    }
    std::vector<double> filter(bins);
    for (std::size_t k = 0; k < bins; ++k)
        filter[k] = gain(static_cast<double>(k) / static_cast<double>(padded), settings);

    auto transform = [&](int column) {
        const auto c = static_cast<std::size_t>(column);
        const std::span<const double> x = channels[c];
        double mean = 0.0;
        for (double v : x) mean += v;
        mean /= static_cast<double>(n);
        double* in = spectra.real[c];
        for (std::size_t i = 0; i < n; ++i) in[i] = x[i] - mean;
        // The buffer comes uninitialised from FFTW, and these zeros are what keep the lags from
        // wrapping round.
        std::fill(in + n, in + padded, 0.0);
        fftw_execute_dft_r2c(forward, in, spectra.complex[c]);
    };
    pool.run(static_cast<int>(n_channels), transform);

    // Sized before the jobs start, so each one writes to its own vector and nothing is reallocated
    // under them.
    out.functions.assign(n_pairs, std::vector<double>(settings.lags));
    // Pairs in turns of n_workers, each worker its own buffers.
    for (std::size_t first = 0; first < n_pairs; first += n_workers) {
        const std::size_t count = std::min(n_workers, n_pairs - first);
        auto back = [&](int job) {
            const auto w = static_cast<std::size_t>(job);
            // With 3 references, pair 7 is channel 2 with references[1].
            const std::size_t pair = first + w, i = pair / n_refs, r = references[pair % n_refs];
            const fftw_complex* xi = spectra.complex[i];
            const fftw_complex* xr = spectra.complex[r];
            fftw_complex* y = work.complex[w];
            for (std::size_t k = 0; k < bins; ++k) {
                // X_i conj(X_r): the correlation with channel i leading.
                y[k][0] = (xi[k][0] * xr[k][0] + xi[k][1] * xr[k][1]) * filter[k];
                y[k][1] = (xi[k][1] * xr[k][0] - xi[k][0] * xr[k][1]) * filter[k];
            }
            // A complex-to-real transform may overwrite its input, so it works on the scratch
            // product and leaves the channel spectra whole for other pairs.
            fftw_execute_dft_c2r(backward, y, work.real[w]);
            std::vector<double>& f = out.functions[pair];
            for (std::size_t k = 0; k < settings.lags; ++k) {
                const std::size_t lag = k * d;
                // FFTW's round trip multiplies by `padded`, and n - lag samples overlap at this
                // lag: 800 of 1000 at lag 200.
                f[k] = work.real[w][lag] /
                       (static_cast<double>(padded) * static_cast<double>(n - lag));
            }
        };
        pool.run(static_cast<int>(count), back);
    }

    // The power is cut at `stop` but not tapered, and the low cut is not applied. With padded =
    // 1200 and stop = 0.125, the last bin is 150, giving 151 values.
    const double top = settings.stop >= 0.5 ? 0.5 : settings.stop;
    const auto last = std::min<std::size_t>(
        bins - 1, static_cast<std::size_t>(top * static_cast<double>(padded)));
    out.power.assign(last + 1, 0.0);
    for (std::size_t c = 0; c < n_channels; ++c) {
        for (std::size_t k = 0; k <= last; ++k) {
            const fftw_complex& x = spectra.complex[c][k];
            out.power[k] += (x[0] * x[0] + x[1] * x[1]) / static_cast<double>(n);
        }
    }
    {
        // Destroying a plan also touches the planner's shared state, hence the same lock.
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        fftw_destroy_plan(forward);
        fftw_destroy_plan(backward);
    }
    return out;
}

}  // namespace wavetrak
