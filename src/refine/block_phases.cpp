#include "refine/block_phases.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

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
    envelopes_.assign(components * rows, 1.0);
    spare_.assign(3 * rows, 0.0);
    active_.reserve(components);
    step_rest_.assign(rows, 0.0);
}

void BlockPhases::compute(const Model& model, std::span<const double> times) {
    const std::size_t n = times.size();
    if (n == 0) return;
    decays_ = model.fit_decay || model.hold_decay;
    double highest = 0.0;
    active_.clear();
    for (std::size_t k = 0; k < model.w.size(); ++k) {
        if (!model.in_fit[k]) continue;
        active_.push_back(k);
        const double decay = decays_ ? std::abs(model.lambda[k]) : 0.0;
        highest = std::max(highest, std::abs(model.w[k]) + decay);
    }
    const double h = n > 1 ? (times[n - 1] - times[0]) / static_cast<double>(n - 1) : 0.0;
    double widest = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        step_rest_[i] = (times[i] - times[i - 1]) - h;
        widest = std::max(widest, std::abs(step_rest_[i]));
    }
    rotated_ = n > 2 && highest * widest <= 1e-2;
    if (!rotated_) {
        for (std::size_t k : active_) {
            for (std::size_t i = 0; i < n; ++i) {
                const double phase = model.w[k] * (times[i] - model.t_mid);
                sines_[k * rows_ + i] = std::sin(phase);
                cosines_[k * rows_ + i] = std::cos(phase);
                if (decays_) envelopes_[k * rows_ + i] = model.envelope(k, times[i]);
            }
        }
        return;
    }
    for (std::size_t first = 0; first < active_.size(); first += group) {
        rotate_group(model, times, h, highest * widest <= 1e-9, first);
    }
}

// Components active_[first ..] (up to `group` of them) rotated row by row side by side: each
// row's turn of one depends on its row before, so the group's turns overlap in the processor.
void BlockPhases::rotate_group(const Model& model, std::span<const double> times, double h,
                               bool first_order, std::size_t first) {
    const std::size_t n = times.size();
    std::array<double*, group> s{}, c{}, e{};
    std::array<double, group> w{}, lambda{}, step_sin{}, step_cos{}, step_decay{};
    for (std::size_t j = 0; j < group; ++j) {
        if (first + j < active_.size()) {
            const std::size_t k = active_[first + j];
            s[j] = &sines_[k * rows_], c[j] = &cosines_[k * rows_], e[j] = &envelopes_[k * rows_];
            w[j] = model.w[k];
            lambda[j] = decays_ ? model.lambda[k] : 0.0;
        } else {  // room for the rows of none
            s[j] = &spare_[0], c[j] = &spare_[rows_], e[j] = &spare_[2 * rows_];
        }
        step_sin[j] = std::sin(w[j] * h), step_cos[j] = std::cos(w[j] * h);
        step_decay[j] = std::exp(-lambda[j] * h);
    }
    // Times computed as t_0 + i h are even to some ulps of t: a rest of w (dt_i - h) below 1e-9
    // turns the step to first order (the square's 5e-19 is beyond the rounding).
    const auto rows = [&](auto first_order_steps) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % anchor_rows == 0) {
                const double tau = times[i] - model.t_mid;
                for (std::size_t j = 0; j < group; ++j) {
                    s[j][i] = std::sin(w[j] * tau);
                    c[j][i] = std::cos(w[j] * tau);
                    e[j][i] = decays_ ? std::exp(-lambda[j] * (times[i] - model.t_ref)) : 1.0;
                }
                continue;
            }
            const double rest = step_rest_[i];
            for (std::size_t j = 0; j < group; ++j) {
                const double x = w[j] * rest, y = lambda[j] * rest;
                Turn turn{};
                double shrink = 1.0;
                if constexpr (decltype(first_order_steps)::value) {
                    turn = {step_cos[j] - step_sin[j] * x, step_sin[j] + step_cos[j] * x};
                    shrink = 1.0 - y;
                } else {
                    turn = step_turn(step_sin[j], step_cos[j], x);
                    shrink = step_shrink(y);
                }
                s[j][i] = s[j][i - 1] * turn.cos + c[j][i - 1] * turn.sin;
                c[j][i] = c[j][i - 1] * turn.cos - s[j][i - 1] * turn.sin;
                e[j][i] = e[j][i - 1] * step_decay[j] * shrink;
            }
        }
    };
    if (first_order)
        rows(std::true_type{});
    else
        rows(std::false_type{});
}

}  // namespace wavetrak
