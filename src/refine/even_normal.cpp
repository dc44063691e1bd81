#include "refine/even_normal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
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

using Complex = std::complex<double>;

// e^z - 1 without the loss of e^z's digits near z = 0.
Complex expm1(Complex z) {
    const double grown = std::expm1(z.real());
    const double half = std::sin(0.5 * z.imag());
    return {grown * std::cos(z.imag()) - 2.0 * half * half, (grown + 1.0) * std::sin(z.imag())};
}

// Terms of the series below |z| N <= 1: sum_r r^(q+p) is below N^(q+p+1), so term q is below
// N^(p+1) / q!, under 1e-18 of the sum by q = 20.
constexpr int first_terms = 22;

// H_p = sum r^p e^(z r) over r = 0 .. N - 1, p = 0, 1, 2: the geometric sum
// H_0 = (e^(N z) - 1) / (e^z - 1) and its first two derivatives in z, or near z = 0 (where
// they cancel) their Taylor series in z with the sums of powers of r.
std::array<Complex, 3> one_sided_sums(Complex z, const EvenTimes& even) {
    // e^(z r) for whole r is the same for z moved by 2 pi i.
    const double turns = std::nearbyint(z.imag() / (2.0 * std::numbers::pi));
    z -= Complex(0.0, turns * 2.0 * std::numbers::pi);
    const double n = static_cast<double>(even.n);
    std::array<Complex, 3> h{};
    if (std::abs(z) * n <= 1.0) {
        Complex term = 1.0;  // z^q / q!
        for (int q = 0; q < first_terms; ++q) {
            const auto i = static_cast<std::size_t>(q);
            h[0] += term * even.first_sums[i];
            h[1] += term * even.first_sums[i + 1];
            h[2] += term * even.first_sums[i + 2];
            term *= z / (q + 1.0);
        }
        return h;
    }
    const Complex f = expm1(n * z), g = expm1(z);
    const Complex df = n * (f + 1.0), dg = g + 1.0;  // and f'' = n df, g'' = dg
    const Complex top = df * g - f * dg;
    h[0] = f / g;
    h[1] = top / (g * g);
    h[2] = (n * df * g - f * dg) / (g * g) - 2.0 * dg * top / (g * g * g);
    return h;
}

// Z_p = sum tau^p e^(-alpha (tau + c)) e^(i theta tau) over the even times, p = 0, 1, 2: with
// tau = tau_0 + r h, the one-sided sums at z = (-alpha + i theta) h.
std::array<Complex, 3> damped_sums(double alpha, double theta, double c, const EvenTimes& even) {
    const double h = even.h;
    const double tau0 = -0.5 * static_cast<double>(even.n - 1) * h;
    const std::array<Complex, 3> s = one_sided_sums(Complex(-alpha * h, theta * h), even);
    const Complex e = std::exp(Complex(-alpha * (tau0 + c), theta * tau0));
    return {e * s[0], e * (tau0 * s[0] + h * s[1]),
            e * (tau0 * tau0 * s[0] + 2.0 * tau0 * h * s[1] + h * h * s[2])};
}

// A column of the damped model's Jacobian: (p0 + p1 tau) Re(beta u_k), u_k = e_k(t) e^(i w_k tau).
// A_k is Re(-i u_k), B_k Re(u_k), W_k = tau Re((a + i b) u_k) and
// L_k = -(tau + c) Re((b - i a) u_k).
struct Column {
    Complex beta;
    double p0, p1;
};

int component_columns(const Model& model, std::size_t k, double c, std::array<Column, 4>& out) {
    const double a = model.a[k], b = model.b[k];
    int count = 0;
    out[count++] = {Complex(0.0, -1.0), 1.0, 0.0};
    out[count++] = {Complex(1.0, 0.0), 1.0, 0.0};
    if (model.fit_frequencies) out[count++] = {Complex(a, b), 0.0, 1.0};
    if (model.fit_decay) out[count++] = {Complex(b, -a), -c, -1.0};
    return count;
}

// sum (p0 + p1 tau)(q0 + q1 tau) z over the times, from Z_0, Z_1 and Z_2.
Complex weighted(const Column& x, const Column& y, const std::array<Complex, 3>& z) {
    return x.p0 * y.p0 * z[0] + (x.p0 * y.p1 + x.p1 * y.p0) * z[1] + x.p1 * y.p1 * z[2];
}

// J^T J of damped modes: column X of component j against column Y of component k is
// sum X Y = Re(beta_x beta_y sum P_x P_y u_j u_k) / 2 + Re(beta_x conj(beta_y) sum P_x P_y
// u_j conj(u_k)) / 2, the sums at the decays' sum and the frequencies' sum or difference.
void damped_normal(const Model& model, const EvenTimes& even, Eigen::MatrixXd& normal) {
    const double c = model.t_mid - model.t_ref;
    std::array<Column, 4> xs{}, ys{};
    for (std::size_t j = 0; j < model.a.size(); ++j) {
        const int qj = model.first[j];
        if (qj < 0) continue;
        const int nx = component_columns(model, j, c, xs);
        for (std::size_t k = 0; k <= j; ++k) {
            const int qk = model.first[k];
            if (qk < 0) continue;
            const int ny = component_columns(model, k, c, ys);
            const double alpha = model.lambda[j] + model.lambda[k];
            const auto sum = damped_sums(alpha, model.w[j] + model.w[k], c, even);
            const auto difference = damped_sums(alpha, model.w[j] - model.w[k], c, even);
            for (int x = 0; x < nx; ++x) {
                for (int y = 0; y < (j == k ? x + 1 : ny); ++y) {
                    const Column& cx = xs[static_cast<std::size_t>(x)];
                    const Column& cy = ys[static_cast<std::size_t>(y)];
                    normal(qj + x, qk + y) =
                        0.5 * (cx.beta * cy.beta * weighted(cx, cy, sum)).real() +
                        0.5 * (cx.beta * std::conj(cy.beta) * weighted(cx, cy, difference)).real();
                }
            }
        }
    }
    if (model.offset_index < 0) return;
    const int o = model.offset_index;
    normal(o, o) = static_cast<double>(even.n);
    const Column one{Complex(1.0, 0.0), 1.0, 0.0};
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        const int qk = model.first[k];
        if (qk < 0) continue;
        const int ny = component_columns(model, k, c, ys);
        const auto sums = damped_sums(model.lambda[k], model.w[k], c, even);
        for (int y = 0; y < ny; ++y) {
            const Column& cy = ys[static_cast<std::size_t>(y)];
            normal(o, qk + y) = (cy.beta * weighted(one, cy, sums)).real();
        }
    }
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
    even.first_sums.assign(first_terms + 2, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double p = 1.0;
        for (double& sum : even.first_sums) {
            sum += p;
            p *= static_cast<double>(i);
        }
    }
    even.usable = true;
    return even;
}

bool closed_form_serves(const Model& model, const EvenTimes& even) {
    if (!even.usable || !model.trend.empty()) return false;
    const bool decays = model.fit_decay || model.hold_decay;
    const double span = static_cast<double>(even.n - 1) * even.h;
    double highest = 0.0;
    for (std::size_t k = 0; k < model.w.size(); ++k) {
        if (model.first[k] < 0) continue;
        double rate = std::abs(model.w[k]);
        if (decays) {
            if (!std::isfinite(model.lambda[k]) || model.lambda[k] * span < -10.0) return false;
            rate += std::abs(model.lambda[k]);
        }
        highest = std::max(highest, rate);
    }
    return highest * even.deviation <= max_phase_error;
}

void closed_normal(const Model& model, const EvenTimes& even, Eigen::MatrixXd& normal) {
    const int p = model.n_parameters;
    normal.setZero(p, p);
    if (model.fit_decay || model.hold_decay) {
        damped_normal(model, even, normal);
        return;
    }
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
