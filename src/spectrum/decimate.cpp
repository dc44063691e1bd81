/*
 * Low-passes and thins a series in one pass through the frequency domain. The values less their
 * mean are padded with zeros to m points and transformed, the low bins are scaled by the filter's
 * gain, and a shorter inverse transform of m / factor points gives the samples at the new rate
 * directly. FFTW plans are made and destroyed under the shared planner lock, while the transforms
 * run outside it.
 */
#include "spectrum/decimate.h"

#include <fftw3.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "spectrum/fft_spectrum.h"

namespace wavetrak {

std::vector<double> decimated(std::span<const double> values, int factor) {
    const std::size_t n = values.size();
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(n == 0 ? 1 : n);
    if (factor <= 1 || n == 0) {
        std::vector<double> out(values.begin(), values.end());
        for (double& v : out) v -= mean;
        return out;
    }
    const auto d = static_cast<std::size_t>(factor);
    // The transform back has m / d points: m a multiple of d, each FFTW's fast size.
    const std::size_t small = fft_size((2 * n + d - 1) / d);
    // With n = 1000 and d = 4, small is 500 and m is 2000, so both transforms cover the same
    // stretch of time.
    const std::size_t m = small * d;
    double* x = fftw_alloc_real(m);
    fftw_complex* y = fftw_alloc_complex(m / 2 + 1);
    double* back = fftw_alloc_real(small);
    fftw_complex* kept = fftw_alloc_complex(small / 2 + 1);
    fftw_plan forward = nullptr, inverse = nullptr;
    {
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        forward = fftw_plan_dft_r2c_1d(static_cast<int>(m), x, y, FFTW_ESTIMATE);
        inverse = fftw_plan_dft_c2r_1d(static_cast<int>(small), kept, back, FFTW_ESTIMATE);
    }
    for (std::size_t i = 0; i < n; ++i) x[i] = values[i] - mean;
    for (std::size_t i = n; i < m; ++i) x[i] = 0.0;
    fftw_execute(forward);
    // Bin k of the small transform is bin k of the large one: k / (m step) Hz, the new Nyquist
    // frequency at k = small / 2.
    const double nyquist_bin = 0.5 * static_cast<double>(small);
    const double pass_bin = decimation_pass * nyquist_bin;
    for (std::size_t k = 0; k <= small / 2; ++k) {
        const auto kk = static_cast<double>(k);
        // FFTW leaves both transforms unscaled, so dividing by the forward length m restores the
        // input's amplitude.
        double gain = 1.0 / static_cast<double>(m);
        // For small = 500 the taper starts above bin 187.5 and reaches zero at bin 250.
        if (kk > pass_bin) {
            gain *= 0.5 *
                    (1.0 + std::cos(std::numbers::pi * (kk - pass_bin) / (nyquist_bin - pass_bin)));
        }
        kept[k][0] = gain * y[k][0];
        kept[k][1] = gain * y[k][1];
    }
    fftw_execute(inverse);
    // The rest of back belongs to the zero padding; 1001 values at d = 4 give 251.
    std::vector<double> out(back, back + (n + d - 1) / d);
    {
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        fftw_destroy_plan(forward);
        fftw_destroy_plan(inverse);
    }
    fftw_free(kept);
    fftw_free(back);
    fftw_free(y);
    fftw_free(x);
    return out;
}

}  // namespace wavetrak
