#include "spectrum/amplitude_spectrum.h"

#include <algorithm>
#include <cmath>

#include "spectrum/detrend.h"
#include "spectrum/fast_least_squares.h"
#include "spectrum/fft_spectrum.h"

namespace wavetrak {
namespace {

// The FFT's grid for a record: its length padded `oversample` times, to a size FFTW is fast at.
struct FftGrid {
    std::size_t padded = 0;
    double df = 0.0;
};
FftGrid fft_grid(const Sampling& sampling, std::size_t n, int oversample) {
    FftGrid grid;
    grid.padded = fft_size(static_cast<std::size_t>(std::max(oversample, 1)) * n);
    grid.df = 1.0 / (static_cast<double>(grid.padded) * sampling.mean_step);
    return grid;
}

// The least-squares spectrum of uneven times from 0 Hz by df: from nonuniform sums with its peaks
// computed again exactly, unless the direct sums cost little more (a few frequencies beyond the
// peaks that would be computed again) or `exact` asks for them.
void uneven_spectrum(std::span<const double> times, std::span<const double> centred, bool exact,
                     Spectrum& spectrum, WorkerPool& pool) {
    const std::size_t count = spectrum.amplitude.size();
    if (exact || count <= 16 * static_cast<std::size_t>(exact_peaks)) {
        least_squares_amplitudes(times, centred, 0.0, spectrum.df, spectrum.amplitude, pool);
        return;
    }
    spectrum.bound.resize(count);
    fast_least_squares_amplitudes(times, centred, 0.0, spectrum.df, spectrum.amplitude,
                                  spectrum.bound);
    make_peaks_exact(times, centred, spectrum.df, spectrum.amplitude, spectrum.bound, pool);
}

// Windows of this many frequencies or fewer take the direct sums: 40 rotations a point cost
// about as much as the nonuniform sums' turns and spreads.
constexpr std::size_t direct_window = 40;

}  // namespace

std::vector<Spectrum> amplitude_spectra(std::span<const double> times,
                                        std::span<const std::span<const double>> columns,
                                        double f_max, int oversample, WorkerPool& pool,
                                        bool exact) {
    std::vector<Spectrum> spectra(columns.size());
    const std::size_t n = times.size();
    Sampling sampling = describe_sampling(times);
    if (sampling.mean_step <= 0.0) return spectra;
    if (!(f_max > 0.0) || f_max > sampling.nyquist) f_max = sampling.nyquist;
    oversample = std::max(oversample, 1);

    std::vector<double> means;
    for (std::span<const double> values : columns) means.push_back(mean_of(values));

    if (sampling.even) {
        const FftGrid grid = fft_grid(sampling, n, oversample);
        const std::size_t bins =
            std::min<std::size_t>(grid.padded / 2, static_cast<std::size_t>(f_max / grid.df)) + 1;
        std::vector<std::vector<double>> amplitudes =
            fft_amplitudes(columns, means, grid.padded, bins, pool);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            spectra[c].by_fft = true;
            spectra[c].df = grid.df;
            spectra[c].amplitude = std::move(amplitudes[c]);
        }
    } else {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::vector<double> centred(columns[c].begin(), columns[c].end());
            for (double& v : centred) v -= means[c];
            Spectrum& spectrum = spectra[c];
            spectrum.df = 1.0 / (static_cast<double>(oversample) * sampling.span);
            spectrum.amplitude.resize(static_cast<std::size_t>(f_max / spectrum.df) + 1);
            uneven_spectrum(times, centred, exact, spectrum, pool);
        }
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        spectra[c].amplitude[0] = std::abs(means[c]);
        if (!spectra[c].bound.empty()) spectra[c].bound[0] = 0.0;
    }
    return spectra;
}

Spectrum amplitude_spectrum(std::span<const double> times, std::span<const double> values,
                            double f_max, int oversample, WorkerPool& pool, bool exact) {
    const std::span<const double> columns[] = {values};
    std::vector<Spectrum> spectra =
        amplitude_spectra(times, columns, f_max, oversample, pool, exact);
    return spectra.empty() ? Spectrum{} : std::move(spectra[0]);
}

Spectrum weighted_amplitude_spectrum(std::span<const double> times, std::span<const double> values,
                                     std::span<const double> weights, double f_max, int oversample,
                                     WorkerPool& pool) {
    Spectrum spectrum;
    const Sampling sampling = describe_sampling(times);
    if (sampling.mean_step <= 0.0 || weights.size() != values.size()) return spectrum;
    if (!(f_max > 0.0) || f_max > sampling.nyquist) f_max = sampling.nyquist;
    double sum = 0.0, weight_sum = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sum += weights[i] * values[i];
        weight_sum += weights[i];
    }
    const double mean = sum / weight_sum;
    std::vector<double> centred(values.begin(), values.end());
    for (double& v : centred) v -= mean;
    spectrum.df = 1.0 / (static_cast<double>(std::max(oversample, 1)) * sampling.span);
    spectrum.amplitude.resize(static_cast<std::size_t>(f_max / spectrum.df) + 1);
    spectrum.bound.resize(spectrum.amplitude.size());
    fast_least_squares_amplitudes(times, centred, 0.0, spectrum.df, spectrum.amplitude,
                                  spectrum.bound, weights);
    make_peaks_exact(times, centred, spectrum.df, spectrum.amplitude, spectrum.bound, pool,
                     weights);
    spectrum.amplitude[0] = std::abs(mean);
    spectrum.bound[0] = 0.0;
    return spectrum;
}

std::vector<Spectrum> spectrum_windows(std::span<const double> times,
                                       std::span<const double> values,
                                       std::span<const FrequencyRange> windows, int oversample,
                                       WorkerPool& pool) {
    std::vector<Spectrum> spectra(windows.size());
    const Sampling sampling = describe_sampling(times);
    if (sampling.mean_step <= 0.0) return spectra;
    oversample = std::max(oversample, 1);
    const double mean = mean_of(values);

    // One FFT of the whole record pays for its grid from 0 Hz to the highest window, in time and
    // in memory (a record of 199,999 points padded 4 times: some 19 MB with FFTW's tables).
    // Otherwise each window alone: by the direct sums where it holds few frequencies, by
    // nonuniform sums turned to its start (an FFT of its own width) where it holds more. Costs
    // measured here, in ns: a rotation 1.7 a point and frequency, the nonuniform sums 70 a point,
    // the FFT about 1 per m log2 m; the FFT is taken only where the windows would cost 8 times
    // as much, so a few noise windows do not pay its memory.
    const FftGrid grid = fft_grid(sampling, times.size(), oversample);
    const double ls_df = 1.0 / (static_cast<double>(oversample) * sampling.span);
    const auto n = static_cast<double>(times.size());
    double window_cost = 0.0;
    for (const FrequencyRange& w : windows) {
        const double count =
            std::max(0.0, std::min(w.high, sampling.nyquist) - std::max(0.0, w.low)) / ls_df + 1.0;
        window_cost += count <= static_cast<double>(direct_window) ? 1.7 * count * n : 70.0 * n;
    }
    const double padded = static_cast<double>(grid.padded);
    const bool by_fft = sampling.even && window_cost > 8.0 * padded * std::log2(padded);
    if (by_fft) {
        double highest = 0.0;
        for (const FrequencyRange& w : windows)
            highest = std::max(highest, std::min(w.high, sampling.nyquist));
        const std::size_t bins =
            std::min<std::size_t>(grid.padded / 2, static_cast<std::size_t>(highest / grid.df)) + 1;
        const std::span<const double> columns[] = {values};
        const double means[] = {mean};
        const std::vector<double> whole =
            fft_amplitudes(columns, means, grid.padded, bins, pool)[0];
        const double last_bin = static_cast<double>(bins - 1);
        for (std::size_t k = 0; k < windows.size(); ++k) {
            Spectrum& s = spectra[k];
            s.by_fft = true;
            s.df = grid.df;
            double from = std::max(0.0, std::ceil(windows[k].low / grid.df));
            double to = std::min(last_bin, std::floor(windows[k].high / grid.df));
            if (!(to >= from)) continue;
            s.f0 = from * grid.df;
            s.amplitude.assign(whole.begin() + static_cast<std::ptrdiff_t>(from),
                               whole.begin() + static_cast<std::ptrdiff_t>(to) + 1);
        }
        return spectra;
    }
    std::vector<double> centred(values.begin(), values.end());
    for (double& v : centred) v -= mean;
    std::vector<std::size_t> wide;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        Spectrum& s = spectra[k];
        s.df = ls_df;
        double low = std::max(0.0, windows[k].low);
        double high = std::min(windows[k].high, sampling.nyquist);
        if (!(high >= low)) continue;
        s.f0 = low;
        s.amplitude.resize(static_cast<std::size_t>((high - low) / ls_df) + 1);
        if (s.amplitude.size() <= direct_window) {
            least_squares_amplitudes(times, centred, s.f0, ls_df, s.amplitude, pool);
        } else {
            wide.push_back(k);
        }
    }
    auto job = [&](int w) {
        Spectrum& s = spectra[wide[static_cast<std::size_t>(w)]];
        s.bound.resize(s.amplitude.size());
        fast_least_squares_amplitudes(times, centred, s.f0, s.df, s.amplitude, s.bound);
    };
    pool.run(static_cast<int>(wide.size()), job);
    return spectra;
}

}  // namespace wavetrak
