#pragma once

#include <span>
#include <vector>

#include "refine/model.h"

namespace wavetrak {

// sin(w_k tau_i) and cos(w_k tau_i), tau_i = t_i - t_mid, for every component k of the model
// and every time of a block of rows. Where the block's steps are even to within a phase of 1e-2
// at the highest frequency (times printed to limited digits on a steady clock), each component is
// rotated step by step from an exact sine and cosine every 32 rows: the rotation by w h (h the
// block's mean step) is taken once per component, the rest w (dt_i - h) of each step is small
// and taken by its Taylor series to the seventh power (error below 3e-21). The rounding of the
// rotations grows by about 2 ulp a step, so the values stay within some 1e-14 of the direct ones,
// which carry an error of an ulp of w tau themselves. Uneven blocks take the direct sine and
// cosine (glibc's sincos: some 21 ns, against some 3 ns a rotation).
// The turn of a step whose angle is w h (its sine and cosine given) plus a small rest x,
// |x| <= 1e-2: the rest by its Taylor series to the seventh power (error below 3e-21).
struct Turn {
    double cos, sin;
};
inline Turn step_turn(double step_sin, double step_cos, double x) {
    const double x2 = x * x;
    const double rest_cos = 1.0 - x2 * (0.5 - x2 * ((1.0 / 24.0) - x2 * (1.0 / 720.0)));
    const double rest_sin =
        x * (1.0 - x2 * ((1.0 / 6.0) - x2 * ((1.0 / 120.0) - x2 * (1.0 / 5040.0))));
    return {step_cos * rest_cos - step_sin * rest_sin, step_sin * rest_cos + step_cos * rest_sin};
}

// The envelope exp(-lambda (t - t_ref)) of a damped component likewise: from an exact exp every
// 32 rows, times exp(-lambda h) a step, and the rest exp(-lambda (dt_i - h)) by its Taylor series.
inline double step_shrink(double x) {
    return 1.0 - x * (1.0 - x * (0.5 - x * ((1.0 / 6.0) -
                                            x * ((1.0 / 24.0) -
                                                 x * ((1.0 / 120.0) -
                                                      x * ((1.0 / 720.0) - x * (1.0 / 5040.0)))))));
}

class BlockPhases {
public:
    // Room for `components` components and `rows` rows, taken once.
    void reserve(std::size_t components, std::size_t rows);
    // The phases (and envelopes, where the model has decays) of the model's components in the
    // fit at `times` (at most the rows reserved).
    void compute(const Model& model, std::span<const double> times);
    double sine(std::size_t k, std::size_t i) const { return sines_[k * rows_ + i]; }
    double cosine(std::size_t k, std::size_t i) const { return cosines_[k * rows_ + i]; }
    // Model::envelope(k, t_i): 1 without decays.
    double envelope(std::size_t k, std::size_t i) const {
        return decays_ ? envelopes_[k * rows_ + i] : 1.0;
    }
    bool rotated() const { return rotated_; }
    // Component k's rows, in order: its sines, cosines and envelopes (null without decays).
    const double* sines(std::size_t k) const { return &sines_[k * rows_]; }
    const double* cosines(std::size_t k) const { return &cosines_[k * rows_]; }
    const double* envelopes(std::size_t k) const {
        return decays_ ? &envelopes_[k * rows_] : nullptr;
    }

private:
    static constexpr std::size_t group = 4;
    void rotate_group(const Model& model, std::span<const double> times, double h, bool first_order,
                      std::size_t first);

    std::vector<double> sines_, cosines_, envelopes_, step_rest_, spare_;
    std::vector<std::size_t> active_;  // the components in the fit
    std::size_t rows_ = 0;
    bool rotated_ = false;
    bool decays_ = false;
};

}  // namespace wavetrak
