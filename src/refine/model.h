#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <vector>

namespace wavetrak {

// The model in the form that is linear in the amplitudes and well conditioned: time is
// measured from the middle of the record, and each component is a sine and a cosine term,
//   y = offset + sum_k a_k sin(w_k tau) + b_k cos(w_k tau),  tau = t - t_mid,
// so amp = hypot(a, b) and phase = w t_mid - atan2(b, a). Components left out of the fit have
// a = b = 0 and no parameters.
struct Model {
    double t_mid = 0.0;
    bool fit_frequencies = true;
    bool fit_offset = true;
    std::vector<double> a, b, w;
    std::vector<char> in_fit;
    double offset = 0.0;
    std::vector<int> first;  // index of a component's first parameter, -1 when left out
    int offset_index = -1;
    int n_parameters = 0;

    int per_component() const { return fit_frequencies ? 3 : 2; }

    void number_parameters() {
        n_parameters = 0;
        first.assign(a.size(), -1);
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!in_fit[k]) continue;
            first[k] = n_parameters;
            n_parameters += per_component();
        }
        offset_index = fit_offset ? n_parameters++ : -1;
    }

    double value(double t) const {
        double tau = t - t_mid;
        double v = offset;
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!in_fit[k]) continue;
            v += a[k] * std::sin(w[k] * tau) + b[k] * std::cos(w[k] * tau);
        }
        return v;
    }

    // Component k alone at time t.
    double component_value(std::size_t k, double t) const {
        if (!in_fit[k]) return 0.0;
        double tau = t - t_mid;
        return a[k] * std::sin(w[k] * tau) + b[k] * std::cos(w[k] * tau);
    }

    void step(const Eigen::VectorXd& delta) {
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (first[k] < 0) continue;
            a[k] += delta[first[k]];
            b[k] += delta[first[k] + 1];
            if (fit_frequencies) w[k] += delta[first[k] + 2];
        }
        if (offset_index >= 0) offset += delta[offset_index];
    }
};

}  // namespace wavetrak
