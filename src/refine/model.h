#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace wavetrak {

// The model in the form that is linear in the amplitudes and well conditioned: time is
// measured from the middle of the record, and each component is a sine and a cosine term,
//   y = offset + sum_d trend_d x^d + sum_k e_k(t) (a_k sin(w_k tau) + b_k cos(w_k tau)),
//   tau = t - t_mid,  x = tau / (T / 2),  e_k(t) = exp(-lambda_k (t - t_ref)) (1 without decay),
// so amp = hypot(a, b) (at t_ref) and phase = w (t_mid - epoch) - atan2(b, a). Components left
// out of the fit have a = b = 0 and no parameters. A component's parameters are a, b, then w
// when frequencies are fitted, then lambda when decays are; the offset and the trend
// coefficients follow the components.
struct Model {
    double t_mid = 0.0;
    double half_span = 1.0;
    double t_ref = 0.0;  // where a decaying component has its amplitude
    bool fit_frequencies = true;
    bool fit_offset = true;
    bool fit_decay = false;
    bool hold_decay = false;  // the decays shape the envelopes but are not fitted
    std::vector<double> a, b, w, lambda;
    std::vector<char> in_fit;
    double offset = 0.0;
    std::vector<double> trend;  // coefficients of x^1 .. x^D
    // Where components form a harmonic series: n for the series' n-th harmonic (1 the
    // fundamental), whose frequency is n times the fundamental's; 0 (or empty) for the rest.
    std::vector<int> harmonic;
    // A stiff string's series: the n-th partial at n f0 sqrt(1 + B n^2), B the stiffness. The
    // fundamental's frequency w_1 is its own partial's, so partial n is at
    // n w_1 sqrt((1 + B n^2) / (1 + B)), and f0 = w_1 / sqrt(1 + B) / 2 pi.
    bool stiff = false;
    double stiffness = 0.0;
    std::vector<int> first;  // index of a component's first parameter, -1 when left out
    int offset_index = -1;   // the trend's coefficients follow it
    int n_parameters = 0;

    int per_component() const { return 2 + (fit_frequencies ? 1 : 0) + (fit_decay ? 1 : 0); }
    int frequency_slot() const { return 2; }
    int decay_slot() const { return fit_frequencies ? 3 : 2; }

    void number_parameters() {
        n_parameters = 0;
        first.assign(a.size(), -1);
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!in_fit[k]) continue;
            first[k] = n_parameters;
            n_parameters += per_component();
        }
        offset_index = fit_offset ? n_parameters++ : -1;
        if (fit_offset) n_parameters += static_cast<int>(trend.size());
    }

    double envelope(std::size_t k, double t) const {
        return fit_decay || hold_decay ? std::exp(-lambda[k] * (t - t_ref)) : 1.0;
    }

    // The offset and the trend at time t.
    double baseline(double t) const {
        const double x = (t - t_mid) / half_span;
        double v = offset, power = 1.0;
        for (double c : trend) {
            power *= x;
            v += c * power;
        }
        return v;
    }

    // Component k alone at time t.
    double component_value(std::size_t k, double t) const {
        if (!in_fit[k]) return 0.0;
        double tau = t - t_mid;
        return envelope(k, t) * (a[k] * std::sin(w[k] * tau) + b[k] * std::cos(w[k] * tau));
    }

    // A bound on the rounding of the model's value at times from t_first to t_last, and of values
    // up to `largest`: some units in the last place of each term, a component's grown by its
    // argument w tau, whose rounding grows with its distance from the middle.
    double rounding(double largest, double t_first, double t_last) const {
        const double reach = std::max(std::abs(t_first - t_mid), std::abs(t_last - t_mid));
        double bound = largest + std::abs(offset);
        for (double c : trend) bound += std::abs(c);
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!in_fit[k]) continue;
            const double peak = std::max(envelope(k, t_first), envelope(k, t_last));
            bound += std::hypot(a[k], b[k]) * peak * (2.0 + std::abs(w[k]) * reach);
        }
        return std::numeric_limits<double>::epsilon() * bound;
    }

    double value(double t) const {
        double v = baseline(t);
        for (std::size_t k = 0; k < a.size(); ++k) v += component_value(k, t);
        return v;
    }

    // A step that would take a decay below 0 stops it at 0: that part of the step is cut back so
    // far, and where a decay already stands at 0 and the step would lower it, it is left out.
    void keep_in_bounds(Eigen::VectorXd& delta) const {
        if (!fit_decay) return;
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (first[k] < 0) continue;
            double& d = delta[first[k] + decay_slot()];
            if (lambda[k] + d < 0.0) d = -lambda[k];
        }
    }

    // The fundamental of the harmonic series, or -1 where there is none.
    int fundamental() const {
        for (std::size_t k = 0; k < harmonic.size(); ++k) {
            if (harmonic[k] == 1) return static_cast<int>(k);
        }
        return -1;
    }

    // Partial n's frequency over n times the fundamental's: 1, or a stiff string's stretch.
    double stretch(int n) const {
        return stiff ? std::sqrt((1.0 + stiffness * n * n) / (1.0 + stiffness)) : 1.0;
    }

    // Each harmonic's frequency n times the fundamental's (stretched, for a stiff string).
    void hold_harmonics() {
        const int f = fundamental();
        if (f < 0) return;
        for (std::size_t k = 0; k < harmonic.size(); ++k) {
            if (harmonic[k] <= 1) continue;
            w[k] = harmonic[k] * w[static_cast<std::size_t>(f)];
            if (stiff) w[k] *= stretch(harmonic[k]);
        }
    }

    void step(const Eigen::VectorXd& delta) {
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (first[k] < 0) continue;
            a[k] += delta[first[k]];
            b[k] += delta[first[k] + 1];
            if (fit_frequencies) w[k] += delta[first[k] + frequency_slot()];
            // A decay is never negative: a step beyond 0 stops there.
            if (fit_decay) lambda[k] = std::max(0.0, lambda[k] + delta[first[k] + decay_slot()]);
        }
        hold_harmonics();
        if (offset_index >= 0) {
            offset += delta[offset_index];
            for (std::size_t d = 0; d < trend.size(); ++d) {
                trend[d] += delta[offset_index + 1 + static_cast<int>(d)];
            }
        }
    }
};

// Where the model's harmonics are fitted with their fundamental, their frequencies are one
// parameter: parameter i of the model's layout moves as factor[i] times parameter reduced[i] of
// the tied layout (a harmonic's frequency as n times the fundamental's), so a step d of the tied
// parameters is the step factor[i] d[reduced[i]] of the model's, and the tied normal equations
// are P^T N P and P^T g for that map P. Empty where nothing is tied.
//
// A stiff string's series adds its stiffness B as the tied layout's last parameter: a
// harmonic's frequency then also moves as stiffness_factor[i] times B's step (the derivative of
// n w_1 sqrt((1 + B n^2) / (1 + B)) by B; factor[i] is its derivative by w_1), so P has a second
// entry in those rows. The factors hold at the model they were made of.
struct ParameterTie {
    std::vector<int> reduced;
    std::vector<double> factor;
    std::vector<double> stiffness_factor;  // empty unless stiff
    int stiffness_column = -1;
    int n_reduced = 0;
    bool empty() const { return reduced.empty(); }
};

inline ParameterTie tie_of(const Model& model) {
    ParameterTie tie;
    const int f = model.fundamental();
    if (!model.fit_frequencies || f < 0 || model.first[static_cast<std::size_t>(f)] < 0) return tie;
    const auto tied = [&](std::size_t k) { return model.harmonic[k] > 1 && model.first[k] >= 0; };
    bool any = false;
    for (std::size_t k = 0; k < model.harmonic.size(); ++k) any = any || tied(k);
    if (!any) return tie;
    const auto p = static_cast<std::size_t>(model.n_parameters);
    tie.reduced.assign(p, -1);
    tie.factor.assign(p, 1.0);
    std::vector<char> is_tied(p, 0);
    for (std::size_t k = 0; k < model.harmonic.size(); ++k) {
        if (tied(k)) is_tied[static_cast<std::size_t>(model.first[k] + model.frequency_slot())] = 1;
    }
    for (std::size_t i = 0; i < p; ++i) {
        if (!is_tied[i]) tie.reduced[i] = tie.n_reduced++;
    }
    const int own = tie.reduced[static_cast<std::size_t>(model.first[static_cast<std::size_t>(f)] +
                                                         model.frequency_slot())];
    for (std::size_t k = 0; k < model.harmonic.size(); ++k) {
        if (!tied(k)) continue;
        const auto i = static_cast<std::size_t>(model.first[k] + model.frequency_slot());
        tie.reduced[i] = own;
        tie.factor[i] = model.harmonic[k];
    }
    if (!model.stiff) return tie;
    tie.stiffness_column = tie.n_reduced++;
    tie.stiffness_factor.assign(p, 0.0);
    const double w1 = model.w[static_cast<std::size_t>(f)];
    const double grown = (1.0 + model.stiffness) * (1.0 + model.stiffness);
    for (std::size_t k = 0; k < model.harmonic.size(); ++k) {
        if (!tied(k)) continue;
        const auto i = static_cast<std::size_t>(model.first[k] + model.frequency_slot());
        const int n = model.harmonic[k];
        const double r = model.stretch(n);
        tie.factor[i] = n * r;
        tie.stiffness_factor[i] = n * w1 * (n * n - 1.0) / (2.0 * r * grown);
    }
    return tie;
}

}  // namespace wavetrak
