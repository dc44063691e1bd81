#include "refine/even_normal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wavetrak {
namespace {

// The largest phase error w * deviation for which the closed form serves the steps: times
// printed to 9 digits put 1.2e-3 at 3.7 kHz on a 24 s record. The matrix is then off by some 1 %
// of itself, which slows the steps' approach to the minimum by as little; the gradient is exact.
constexpr double max_phase_error = 1e-2;

// Terms of the series below |x| (N/2) <= 1: (x N/2)^(2k) / (2k)! is below 1e-19 by k = 11.
constexpr int series_terms = 13;

// Over j = -(N-1)/2 .. (N-1)/2: C0 = sum cos(x j), S1 = sum j sin(x j), C2 = sum j^2 cos(x j).
struct KernelSums {
    double c0 = 0.0, s1 = 0.0, c2 = 0.0;
};

KernelSums kernel_sums(double x, const EvenTimes& even) {
    // Moving x by 2 pi leaves cos(x j) as it was for whole j, and turns its sign for half-whole
    // j (N even); so does it with the other sums.
    const double turns = std::nearbyint(x / (2.0 * std::numbers::pi));
    x -= turns * 2.0 * std::numbers::pi;
    const bool flip = even.n % 2 == 0 && std::fmod(std::abs(turns), 2.0) == 1.0;
    const double n = static_cast<double>(even.n);
    KernelSums k;
    if (std::abs(x) * 0.5 * n <= 1.0) {
        // The Taylor series of each, with the sums of powers of j.
        double x_power = 1.0, factorial = 1.0, sign = 1.0;
        for (int q = 0; q < series_terms; ++q) {
            const double even_term = sign * x_power / factorial;      // (-1)^q x^2q / (2q)!
            const double odd_term = even_term * x / (2.0 * q + 1.0);  // ... x^(2q+1) / (2q+1)!
            k.c0 += even_term * even.power_sums[static_cast<std::size_t>(q)];
            k.c2 += even_term * even.power_sums[static_cast<std::size_t>(q) + 1];
            k.s1 += odd_term * even.power_sums[static_cast<std::size_t>(q) + 1];
            x_power *= x * x;
            factorial *= (2.0 * q + 1.0) * (2.0 * q + 2.0);
            sign = -sign;
        }
    } else {
        // C0 = f / g, f = sin(N x / 2), g = sin(x / 2); S1 = -C0', C2 = -C0''.
        const double f = std::sin(0.5 * n * x), g = std::sin(0.5 * x);
        const double df = 0.5 * n * std::cos(0.5 * n * x), dg = 0.5 * std::cos(0.5 * x);
        const double ddf = -0.25 * n * n * f, ddg = -0.25 * g;
        const double top = df * g - f * dg;
        k.c0 = f / g;
        k.s1 = -top / (g * g);
        k.c2 = -((ddf * g - f * ddg) / (g * g) - 2.0 * dg * top / (g * g * g));
    }
    if (flip) {
        k.c0 = -k.c0;
        k.s1 = -k.s1;
        k.c2 = -k.c2;
    }
    return k;
}

// The sums of cos(w tau), tau sin(w tau) and tau^2 cos(w tau) over the even times.
KernelSums tau_sums(double w, const EvenTimes& even) {
    KernelSums k = kernel_sums(w * even.h, even);
    k.s1 *= even.h;
    k.c2 *= even.h * even.h;
    return k;
}

}  // namespace

EvenTimes even_times(std::span<const double> times, double t_mid) {
    EvenTimes even;
    const std::size_t n = times.size();
    if (n < 3) return even;
    even.n = n;
    even.h = (times[n - 1] - times[0]) / static_cast<double>(n - 1);
    const double middle = 0.5 * static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double grid = (static_cast<double>(i) - middle) * even.h;
        even.deviation = std::max(even.deviation, std::abs((times[i] - t_mid) - grid));
    }
    if (!(even.h > 0.0) || !std::isfinite(even.deviation)) return even;
    even.power_sums.assign(series_terms + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double j2 = (static_cast<double>(i) - middle) * (static_cast<double>(i) - middle);
        double p = 1.0;
        for (double& sum : even.power_sums) {
            sum += p;
            p *= j2;
        }
    }
    even.usable = true;
    return even;
}

bool closed_form_serves(const Model& model, const EvenTimes& even) {
    if (!even.usable || model.fit_decay || model.hold_decay || !model.trend.empty()) return false;
    double highest = 0.0;
    for (std::size_t k = 0; k < model.w.size(); ++k) {
        if (model.first[k] >= 0) highest = std::max(highest, std::abs(model.w[k]));
    }
    return highest * even.deviation <= max_phase_error;
}

void closed_normal(const Model& model, const EvenTimes& even, Eigen::MatrixXd& normal) {
    const int p = model.n_parameters;
    normal.setZero(p, p);
    const bool frequencies = model.fit_frequencies;
    const int wf = model.frequency_slot();
    for (std::size_t j = 0; j < model.a.size(); ++j) {
        const int qj = model.first[j];
        if (qj < 0) continue;
        for (std::size_t k = 0; k <= j; ++k) {
            const int qk = model.first[k];
            if (qk < 0) continue;
            // Column j's parameters are rows qj.., column k's are columns qk.. (qj >= qk).
            const KernelSums d = tau_sums(model.w[j] - model.w[k], even);
            const KernelSums s = tau_sums(model.w[j] + model.w[k], even);
            normal(qj, qk) = 0.5 * (d.c0 - s.c0);          // S_j S_k
            normal(qj + 1, qk + 1) = 0.5 * (d.c0 + s.c0);  // C_j C_k
            if (j != k) {
                normal(qj, qk + 1) = 0.0;  // S_j C_k
                normal(qj + 1, qk) = 0.0;  // C_j S_k
            }
            if (!frequencies) continue;
            // W_j = tau (a_j C_j - b_j S_j); sums of tau C_j S_k = (s1(S) - s1(D)) / 2 and of
            // tau S_j C_k = (s1(S) + s1(D)) / 2, the others odd.
            const double aj = model.a[j], bj = model.b[j], ak = model.a[k], bk = model.b[k];
            normal(qj + wf, qk) = 0.5 * aj * (s.s1 - d.s1);
            normal(qj + wf, qk + 1) = -0.5 * bj * (s.s1 + d.s1);
            normal(qj + wf, qk + wf) =
                0.5 * aj * ak * (d.c2 + s.c2) + 0.5 * bj * bk * (d.c2 - s.c2);
            if (j != k) {
                // W_k against S_j and C_j: the same with j and k swapped (D changes sign).
                normal(qj, qk + wf) = 0.5 * ak * (s.s1 + d.s1);
                normal(qj + 1, qk + wf) = -0.5 * bk * (s.s1 - d.s1);
            }
        }
    }
    if (model.offset_index >= 0) {
        const int o = model.offset_index;
        normal(o, o) = static_cast<double>(even.n);
        for (std::size_t k = 0; k < model.a.size(); ++k) {
            const int qk = model.first[k];
            if (qk < 0) continue;
            const KernelSums w = tau_sums(model.w[k], even);
            normal(o, qk) = 0.0;                                       // S_k
            normal(o, qk + 1) = w.c0;                                  // C_k
            if (frequencies) normal(o, qk + wf) = -model.b[k] * w.s1;  // W_k
        }
    }
}

}  // namespace wavetrak
