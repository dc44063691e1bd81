/*
 * Fits a polynomial trend by accumulating the normal equations point by point, and subtracts it
 * from the values. Time is first shifted and scaled by the record's middle and half span, which
 * keeps the powers of comparable size and the equations well conditioned. The fit and the
 * subtraction both build their powers through powers_at and must use the same scaling, as the
 * coefficients mean nothing in another one.
 */
#include "spectrum/detrend.h"

#include <Eigen/Dense>

#include "spectrum/sampling.h"

namespace wavetrak {

namespace {

// 1, x, x^2, ... at time t.
void powers_at(double t, double t_mid, double half_span, Eigen::VectorXd& x) {
    // For a record from 0 to 10, t = 10 gives 1 and t = 2.5 gives -0.5.
    const double u = (t - t_mid) / half_span;
    x[0] = 1.0;
    for (Eigen::Index d = 1; d < x.size(); ++d) x[d] = x[d - 1] * u;
}

}  // namespace

// Needs at least one value: an empty span gives 0 / 0, which is NaN.
double mean_of(std::span<const double> values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

std::vector<double> polynomial_trend(std::span<const double> times, std::span<const double> values,
                                     int degree) {
    const Sampling sampling = describe_sampling(times);
    // Written as a negation so that a NaN span is turned away too.
    if (!(sampling.span > 0.0) || degree < 0) return {};
    const int columns = degree + 1;
    const double t_mid = 0.5 * (sampling.t_first + sampling.t_last);
    const double half_span = 0.5 * sampling.span;
    Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(columns, columns);
    Eigen::VectorXd right = Eigen::VectorXd::Zero(columns);
    Eigen::VectorXd x(columns);
    for (std::size_t i = 0; i < times.size(); ++i) {
        powers_at(times[i], t_mid, half_span, x);
        // Only the lower triangle is filled; the solve below mirrors it into a full matrix.
        normal.selfadjointView<Eigen::Lower>().rankUpdate(x);
        right += values[i] * x;
    }
    const Eigen::VectorXd coefficients =
        Eigen::MatrixXd(normal.selfadjointView<Eigen::Lower>()).ldlt().solve(right);
    return {coefficients.begin(), coefficients.end()};
}

std::vector<double> detrended(std::span<const double> times, std::span<const double> values,
                              int degree) {
    std::vector<double> out(values.begin(), values.end());
    const std::vector<double> trend = polynomial_trend(times, values, degree);
    // Without a fit the values go back unchanged, their mean included.
    if (trend.empty()) return out;
    const Sampling sampling = describe_sampling(times);
    const Eigen::Map<const Eigen::VectorXd> coefficients(trend.data(),
                                                         static_cast<Eigen::Index>(trend.size()));
    Eigen::VectorXd x(coefficients.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        powers_at(times[i], 0.5 * (sampling.t_first + sampling.t_last), 0.5 * sampling.span, x);
        out[i] -= x.dot(coefficients);
    }
    return out;
}

}  // namespace wavetrak
