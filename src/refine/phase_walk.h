#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "refine/block_phases.h"
#include "refine/model.h"

namespace wavetrak {

// sin(w tau_i) and cos(w tau_i), tau_i = t_i - t_mid, along the times in order, as BlockPhases
// forms them for the model: where a step's angle is within 1e-2 of w h (h the record's mean
// step) the last pair is rotated by it (the rest by its Taylor series), and an exact pair is
// taken every 32 steps and wherever a step is uneven. The values stay within some 1e-14 of the
// direct ones; a rotation costs some 3 ns against 21 for glibc's sincos.
class PhaseWalk {
public:
    PhaseWalk(std::span<const double> times, double t_mid, double w)
        : times_(times), t_mid_(t_mid), w_(w) {
        const std::size_t n = times.size();
        h_ = n > 1 ? (times[n - 1] - times[0]) / static_cast<double>(n - 1) : 0.0;
        step_sin_ = std::sin(w * h_);
        step_cos_ = std::cos(w * h_);
    }

    // Moves to time i (0, 1, 2, ... in turn) and sets its sine and cosine.
    void at(std::size_t i, double& s, double& c) {
        const double x = i % anchor_steps == 0 ? 1.0 : w_ * ((times_[i] - times_[i - 1]) - h_);
        if (!(std::abs(x) <= 1e-2)) {
            const double phase = w_ * (times_[i] - t_mid_);
            s_ = std::sin(phase);
            c_ = std::cos(phase);
        } else {
            const Turn turn = step_turn(step_sin_, step_cos_, x);
            const double next_s = s_ * turn.cos + c_ * turn.sin;
            c_ = c_ * turn.cos - s_ * turn.sin;
            s_ = next_s;
        }
        s = s_;
        c = c_;
    }

private:
    static constexpr std::size_t anchor_steps = 32;
    std::span<const double> times_;
    double t_mid_, w_, h_ = 0.0;
    double step_sin_ = 0.0, step_cos_ = 1.0, s_ = 0.0, c_ = 1.0;
};

// Component k alone at the times (0 where it is out of the fit), its phases walked.
void component_values(const Model& model, std::size_t k, std::span<const double> times,
                      std::span<double> out);

// The model at the times: the baseline, then each component added in turn as Model::value adds
// them, their phases walked.
void model_values(const Model& model, std::span<const double> times, std::span<double> out);

}  // namespace wavetrak
