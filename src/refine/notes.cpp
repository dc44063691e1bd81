#include "refine/notes.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "refine/starts.h"
#include "spectrum/amplitude_spectrum.h"

namespace wavetrak {
namespace {

// Mean of the residual's amplitude spectrum within +-10/T of each frequency, above 0 Hz; not a
// number for a frequency that is not.
std::vector<double> noise_levels(std::span<const double> times, std::span<const double> residual,
                                 const Sampling& sampling, const std::vector<double>& freqs,
                                 WorkerPool& pool) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> levels(freqs.size(), nan);
    const double half = 10.0 / sampling.span;
    std::vector<Window> windows;
    std::vector<std::size_t> owners;
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        if (!std::isfinite(freqs[k])) continue;
        windows.push_back({freqs[k] - half, freqs[k] + half});
        owners.push_back(k);
    }
    // On a grid of about a quarter of 1/T: some 81 frequencies a window.
    std::vector<Spectrum> spectra = spectrum_windows(times, residual, windows, 4, pool);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        double sum = 0.0;
        int count = 0;
        for (std::size_t j = 0; j < spectra[w].amplitude.size(); ++j) {
            if (spectra[w].frequency(j) > 0.0) {
                sum += spectra[w].amplitude[j];
                ++count;
            }
        }
        if (count > 0) levels[owners[w]] = sum / count;
    }
    return levels;
}

std::string format_band(double low, double high) {
    char text[160];
    std::snprintf(text, sizeof text, "ended outside its band of %.6g to %.6g Hz", low, high);
    return text;
}

}  // namespace

void add_notes_and_snr(const Model& model, std::span<const double> times,
                       std::span<const double> values, std::span<const Band> bands,
                       const Sampling& sampling, WorkerPool& pool, RefineResult& result) {
    const std::size_t n_components = result.components.size();
    const double resolution = 1.0 / sampling.span;
    for (std::size_t k = 0; k < n_components; ++k) {
        RefinedComponent& out = result.components[k];
        if (!out.in_fit) continue;
        Band band = band_of(bands, k);
        if (band.known && (out.freq_hz < band.low || out.freq_hz > band.high)) {
            out.notes.push_back(format_band(band.low, band.high));
        }
        if (out.amp < 3.0 * out.amp_sd)
            out.notes.push_back("not significant: amplitude under 3 sd");
        for (std::size_t j = 0; j < n_components; ++j) {
            if (j == k || !result.components[j].in_fit) continue;
            if (std::abs(result.components[j].freq_hz - out.freq_hz) < resolution) {
                out.notes.push_back("within 1/T of component " + std::to_string(j + 1));
            }
        }
    }
    std::vector<double> residual(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) residual[i] = values[i] - model.value(times[i]);
    std::vector<double> freqs(n_components, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t k = 0; k < n_components; ++k) {
        if (result.components[k].in_fit) freqs[k] = result.components[k].freq_hz;
    }
    std::vector<double> levels = noise_levels(times, residual, sampling, freqs, pool);
    for (std::size_t k = 0; k < n_components; ++k) {
        RefinedComponent& out = result.components[k];
        if (out.in_fit) out.snr = out.amp / levels[k];
    }
    if (!result.converged) {
        for (RefinedComponent& out : result.components) out.notes.push_back("not converged");
    }
}

}  // namespace wavetrak
