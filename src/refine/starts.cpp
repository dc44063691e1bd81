#include "refine/starts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "spectrum/amplitude_spectrum.h"

namespace wavetrak {
namespace {

// Where a component's start is unusable, the reason; empty when it can be used as it stands.
std::string unusable_reason(const Component& c, const Band& band) {
    if (!std::isfinite(c.amp) || !std::isfinite(c.omega) || !std::isfinite(c.phase)) {
        return "the search's values are not finite";
    }
    if (c.amp == 0.0) return "the search's amplitude is 0";
    double hz = c.omega / two_pi;
    if (!(hz > 0.0)) return "the search's frequency is not above 0 Hz";
    if (band.known && (hz < band.low || hz > band.high))
        return "the search's frequency is outside its band";
    return {};
}

// The highest peak of the amplitude spectrum of `residual` between lo and hi (Hz), on a grid of
// a tenth of 1/T, from 1/(10 T) on. Returns 0 when the range holds no grid frequency.
double spectrum_peak(std::span<const double> times, std::span<const double> residual,
                     const Sampling& sampling, double lo, double hi, WorkerPool& pool) {
    const Window window{std::max(lo, 1.0 / (10.0 * sampling.span)), hi};
    if (!(window.high >= window.low)) return 0.0;
    const Spectrum s = spectrum_windows(times, residual, std::span(&window, 1), 10, pool)[0];
    double best = 0.0, best_f = 0.0;
    for (std::size_t j = 0; j < s.amplitude.size(); ++j) {
        if (s.amplitude[j] > best) {
            best = s.amplitude[j];
            best_f = s.frequency(j);
        }
    }
    return best > 0.0 ? best_f : 0.0;
}

std::string format_hz(const char* pattern, double hz) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, hz);
    return text;
}

}  // namespace

Band band_of(std::span<const Band> bands, std::size_t k) {
    return k < bands.size() ? bands[k] : Band{};
}

void start_components(Model& model, std::span<const double> times, std::span<const double> values,
                      std::span<const Component> start, std::span<const Band> bands,
                      const Sampling& sampling, WorkerPool& pool,
                      std::vector<RefinedComponent>& out) {
    const std::size_t n = times.size();
    std::vector<std::string> reasons(start.size());
    for (std::size_t k = 0; k < start.size(); ++k) {
        reasons[k] = unusable_reason(start[k], band_of(bands, k));
        if (!reasons[k].empty()) continue;
        const Component& c = start[k];
        double theta = c.omega * model.t_mid - c.phase;
        model.a[k] = c.amp * std::cos(theta);
        model.b[k] = c.amp * std::sin(theta);
        model.w[k] = c.omega;
        model.in_fit[k] = 1;
    }
    std::vector<double> residual(n);
    for (std::size_t k = 0; k < start.size(); ++k) {
        if (reasons[k].empty()) continue;
        Band band = band_of(bands, k);
        double lo = band.known ? band.low : 0.0;
        double hi = band.known ? band.high : sampling.nyquist;
        for (std::size_t i = 0; i < n; ++i) residual[i] = values[i] - model.value(times[i]);
        double hz = spectrum_peak(times, residual, sampling, lo, hi, pool);
        if (hz > 0.0) {
            SineFit fit = fit_sine(times, residual, model.t_mid, hz);
            if (fit.amplitude() > 0.0 && std::isfinite(fit.amplitude())) {
                model.a[k] = fit.a;
                model.b[k] = fit.b;
                model.w[k] = two_pi * hz;
                model.in_fit[k] = 1;
                out[k].notes.push_back(reasons[k] + format_hz("; started again at %.6g Hz", hz));
                continue;
            }
        }
        out[k].in_fit = false;
        out[k].notes.push_back(reasons[k] + "; no peak in its band to start from, left out at 0");
    }
}

}  // namespace wavetrak
