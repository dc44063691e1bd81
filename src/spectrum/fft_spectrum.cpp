/*
 * Computes amplitude spectra of several columns with one shared FFTW plan. Buffers and the plan
 * are set up on the calling thread, each pool job then fills, transforms and scales its own
 * column, and the plan and buffers are released after the run. The planner lock is one object for
 * the whole process, so other code that plans with FFTW has to take it as well.
 */
#include "spectrum/fft_spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

namespace wavetrak {

std::mutex& fftw_planner_lock() {
    static std::mutex lock;
    return lock;
}

std::size_t fft_size(std::size_t n) {
    // Tries each size in turn and divides out 2, 3 and 5; a remainder of 1 means no other prime
    // factor. 7 gives 8, 11 gives 12, and 0 gives 1.
    for (std::size_t m = std::max<std::size_t>(n, 1);; ++m) {
        std::size_t r = m;
        for (std::size_t p : {2, 3, 5}) {
            while (r % p == 0) r /= p;
        }
        if (r == 1) return m;
    }
}

std::vector<std::vector<double>> fft_amplitudes(std::span<const std::span<const double>> columns,
                                                std::span<const double> means, std::size_t padded,
                                                std::size_t bins, WorkerPool& pool) {
    std::vector<std::vector<double>> out_amplitudes(columns.size());
    // The plan below is made on the first column's buffers, so there must be one.
    if (columns.empty()) return out_amplitudes;
    const std::size_t m = padded;
    std::vector<double*> in(columns.size());
    std::vector<fftw_complex*> out(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        in[c] = fftw_alloc_real(m);
        out[c] = fftw_alloc_complex(m / 2 + 1);
    }
    fftw_plan plan = nullptr;
    {
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        // FFTW_ESTIMATE plans without running trial transforms.
        plan = fftw_plan_dft_r2c_1d(static_cast<int>(m), in[0], out[0], FFTW_ESTIMATE);
    }
    auto job = [&](int column) {
        const auto c = static_cast<std::size_t>(column);
        std::span<const double> values = columns[c];
        const std::size_t n = values.size();
        double* x = in[c];
        fftw_complex* y = out[c];
        for (std::size_t i = 0; i < n; ++i) x[i] = values[i] - means[c];
        // Needs n to be at most m.
        std::fill(x + n, x + m, 0.0);
        // The new-array call lets one plan serve every column. It requires buffers of the planned
        // size and alignment, which is why they all come from FFTW's own allocator.
        fftw_execute_dft_r2c(plan, x, y);
        std::vector<double>& amplitude = out_amplitudes[c];
        amplitude.resize(bins);
        for (std::size_t k = 0; k < bins; ++k) {
            // hypot only where the squares could overflow: it is several times slower.
            double re = y[k][0], im = y[k][1];
            // Below 1e150 each square stays under 1e300, so their sum fits in a double.
            double size = std::abs(re) < 1e150 && std::abs(im) < 1e150
                              ? std::sqrt(re * re + im * im)
                              : std::hypot(re, im);
            // Divided by the column's own length, not by m, since the padding adds nothing to the
            // sum. bins may be at most m / 2 + 1, the length of y.
            amplitude[k] = 2.0 * size / static_cast<double>(n);
        }
    };
    pool.run(static_cast<int>(columns.size()), job);
    {
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        fftw_destroy_plan(plan);
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        fftw_free(out[c]);
        fftw_free(in[c]);
    }
    return out_amplitudes;
}

}  // namespace wavetrak
