/*
 * Evaluates the whole model, or one component of it, at the given times. Both take their sines and
 * cosines from a PhaseWalk, which turns most pairs from the one before, so each loop must visit
 * the times in order from index 0.
 */
#include "refine/phase_walk.h"

namespace wavetrak {

void component_values(const Model& model, std::size_t k, std::span<const double> times,
                      std::span<double> out) {
    if (!model.in_fit[k]) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    PhaseWalk walk(times, model.t_mid, model.w[k]);
    const double a = model.a[k], b = model.b[k];
    for (std::size_t i = 0; i < times.size(); ++i) {
        double s = 0, c = 0;
        walk.at(i, s, c);
        out[i] = model.envelope(k, times[i]) * (a * s + b * c);
    }
}

void model_values(const Model& model, std::span<const double> times, std::span<double> out) {
    // Overwrites whatever out held, so this must come before the components are added.
    for (std::size_t i = 0; i < times.size(); ++i) out[i] = model.baseline(times[i]);
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        if (!model.in_fit[k]) continue;
        // A walk holds the state of one frequency, so each component needs its own.
        PhaseWalk walk(times, model.t_mid, model.w[k]);
        const double a = model.a[k], b = model.b[k];
        for (std::size_t i = 0; i < times.size(); ++i) {
            double s = 0, c = 0;
            walk.at(i, s, c);
            out[i] += model.envelope(k, times[i]) * (a * s + b * c);
        }
    }
}

}  // namespace wavetrak
