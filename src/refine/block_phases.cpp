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
        rotate_group(model, times, h, highest * widest <= 1e-9,
                     highest * widest * static_cast<double>(anchor_rows) <= 1e-2, first);
    }
}

// Components active_[first ..] (up to `group` of them) rotated row by row side by side: each
// row's turn of one depends on its row before, so the group's turns overlap in the processor.
void BlockPhases::rotate_group(const Model& model, std::span<const double> times, double h,
                               bool first_order, bool long_turns, std::size_t first) {
    const std::size_t n = times.size();
    std::array<double*, group> s{}, c{}, e{};
    std::array<double, group> w{}, lambda{}, step_sin{}, step_cos{}, step_decay{};
    std::array<double, group> long_sin{}, long_cos{}, long_decay{};
    const double long_h = static_cast<double>(anchor_rows) * h;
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
        if (long_turns) {
            long_sin[j] = std::sin(w[j] * long_h), long_cos[j] = std::cos(w[j] * long_h);
            long_decay[j] = std::exp(-lambda[j] * long_h);
        }
    }
    // Times computed as t_0 + i h are even to some ulps of t: a rest of w (dt_i - h) below 1e-9
    // turns the step to first order (the square's 5e-19 is beyond the rounding). Each
    // component's current row is kept in registers, its rows stored as they are made, so one
    // row's turn waits on the one before only through the arithmetic.
    const auto rows = [&](auto first_order_steps) {
        std::array<double, group> now_s{}, now_c{}, now_e{};
        std::array<double, group> anchor_s{}, anchor_c{}, anchor_e{};
        for (std::size_t i = 0; i < n; ++i) {
            if (i % anchor_rows == 0 && i > 0 && long_turns) {
                // The anchor turned from the one before by anchor_rows steps at once.
                const double rest = (times[i] - times[i - anchor_rows]) - long_h;
                for (std::size_t j = 0; j < group; ++j) {
                    const Turn turn = step_turn(long_sin[j], long_cos[j], w[j] * rest);
                    const double sine = anchor_s[j] * turn.cos + anchor_c[j] * turn.sin;
                    anchor_c[j] = anchor_c[j] * turn.cos - anchor_s[j] * turn.sin;
                    anchor_s[j] = sine;
                    anchor_e[j] *= long_decay[j] * step_shrink(lambda[j] * rest);
                }
                now_s = anchor_s, now_c = anchor_c, now_e = anchor_e;
            } else if (i % anchor_rows == 0) {
                const double tau = times[i] - model.t_mid;
                for (std::size_t j = 0; j < group; ++j) {
                    now_s[j] = std::sin(w[j] * tau);
                    now_c[j] = std::cos(w[j] * tau);
                    now_e[j] = decays_ ? std::exp(-lambda[j] * (times[i] - model.t_ref)) : 1.0;
                }
                anchor_s = now_s, anchor_c = now_c, anchor_e = now_e;
            } else {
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
                    const double sine = now_s[j] * turn.cos + now_c[j] * turn.sin;
                    now_c[j] = now_c[j] * turn.cos - now_s[j] * turn.sin;
                    now_s[j] = sine;
                    now_e[j] = now_e[j] * step_decay[j] * shrink;
                }
            }
            for (std::size_t j = 0; j < group; ++j) {
                s[j][i] = now_s[j], c[j][i] = now_c[j], e[j][i] = now_e[j];
            }
        }
    };
    if (first_order)
        rows(std::true_type{});
    else
        rows(std::false_type{});
}

}  // namespace wavetrak
