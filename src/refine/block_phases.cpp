#include "refine/block_phases.h"

#include <algorithm>
#include <cmath>

namespace wavetrak {
namespace {

// Rows rotated from one exact sine and cosine: the rounding of w h and of each rotation, some
// 2 ulp a step, stays below 1e-14 over them, no more than the direct sine's own error of an ulp
// of a phase of some hundreds of radians. (Over 512 rows the drift reached 1e-13, enough to keep
// a noiseless fit's sum of squares from settling to 1e-12 of itself.)
constexpr std::size_t anchor_rows = 32;

}  // namespace

void BlockPhases::reserve(std::size_t components, std::size_t rows) {
    rows_ = rows;
    sines_.assign(components * rows, 0.0);
    cosines_.assign(components * rows, 0.0);
    step_rest_.assign(rows, 0.0);
}

void BlockPhases::compute(const Model& model, std::span<const double> times) {
    const std::size_t n = times.size();
    if (n == 0) return;
    double highest = 0.0;
    for (std::size_t k = 0; k < model.w.size(); ++k)
        highest = std::max(highest, std::abs(model.w[k]));
    const double h = n > 1 ? (times[n - 1] - times[0]) / static_cast<double>(n - 1) : 0.0;
    double widest = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        step_rest_[i] = (times[i] - times[i - 1]) - h;
        widest = std::max(widest, std::abs(step_rest_[i]));
    }
    rotated_ = n > 2 && highest * widest <= 1e-2;
    for (std::size_t k = 0; k < model.w.size(); ++k) {
        double* s = &sines_[k * rows_];
        double* c = &cosines_[k * rows_];
        const double w = model.w[k];
        if (!rotated_) {
            for (std::size_t i = 0; i < n; ++i) {
                const double phase = w * (times[i] - model.t_mid);
                s[i] = std::sin(phase);
                c[i] = std::cos(phase);
            }
            continue;
        }
        const double step_sin = std::sin(w * h), step_cos = std::cos(w * h);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % anchor_rows == 0) {
                const double anchor = w * (times[i] - model.t_mid);
                s[i] = std::sin(anchor);
                c[i] = std::cos(anchor);
                continue;
            }
            const Turn turn = step_turn(step_sin, step_cos, w * step_rest_[i]);
            s[i] = s[i - 1] * turn.cos + c[i - 1] * turn.sin;
            c[i] = c[i - 1] * turn.cos - s[i - 1] * turn.sin;
        }
    }
}

}  // namespace wavetrak
