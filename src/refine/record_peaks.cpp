#include "refine/record_peaks.h"

#include <cmath>

#include "refine/phase_walk.h"
#include "spectrum/least_squares.h"

namespace wavetrak {

int move_to_best_peaks(Model& model, std::span<const double> times, std::span<const double> values,
                       std::span<const Band> bands, const Sampling& sampling, double threshold,
                       const std::string& unit, WorkerPool& pool,
                       std::vector<RefinedComponent>& out) {
    const std::size_t n = times.size();
    std::vector<double> left(n);  // what the model leaves
    auto update_left = [&] {
        model_values(model, times, left);
        for (std::size_t i = 0; i < n; ++i) left[i] = values[i] - left[i];
    };
    update_left();
    std::vector<double> others(n);  // what every other component and the offset leave
    int moved = 0;
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        const Band* band = band_of(bands, k);
        if (!model.in_fit[k] || band == nullptr) continue;
        component_values(model, k, times, others);
        for (std::size_t i = 0; i < n; ++i) others[i] += left[i];
        const double own_hz = std::abs(model.w[k]) / two_pi;
        const Peak peak = best_peak(times, others, model.t_mid, band->range(), sampling, pool);
        // What the component does where it stands: a sine at its frequency, or its own shape
        // (a damped mode can fit better than any constant sine).
        double own_shape = 0.0;
        for (std::size_t i = 0; i < n; ++i) own_shape += others[i] * others[i] - left[i] * left[i];
        const double own = std::max(rss_reduction(times, others, model.t_mid, own_hz), own_shape);
        if (!(peak.reduction - own > threshold)) continue;
        const SineFit fit = fit_sine(times, others, model.t_mid, peak.hz);
        model.a[k] = fit.a;
        model.b[k] = fit.b;
        model.w[k] = two_pi * peak.hz;
        out[k].notes.push_back(
            format_hz("moved to the band's best peak (from %.8g %s)", own_hz, unit));
        update_left();
        ++moved;
    }
    return moved;
}

}  // namespace wavetrak
