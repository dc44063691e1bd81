#include "spectrum/detrend.h"

#include <Eigen/Dense>

#include "spectrum/sampling.h"

namespace wavetrak {

std::vector<double> detrended(std::span<const double> times, std::span<const double> values,
                              int degree) {
    std::vector<double> out(values.begin(), values.end());
    const Sampling sampling = describe_sampling(times);
    if (!(sampling.span > 0.0) || degree < 0) return out;
    const int columns = degree + 1;
    const double t_mid = 0.5 * (sampling.t_first + sampling.t_last);
    const double half_span = 0.5 * sampling.span;
    Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(columns, columns);
    Eigen::VectorXd right = Eigen::VectorXd::Zero(columns);
    Eigen::VectorXd x(columns);
    auto powers = [&](double t) {
        const double u = (t - t_mid) / half_span;
        x[0] = 1.0;
        for (int d = 1; d < columns; ++d) x[d] = x[d - 1] * u;
    };
    for (std::size_t i = 0; i < times.size(); ++i) {
        powers(times[i]);
        normal.selfadjointView<Eigen::Lower>().rankUpdate(x);
        right += values[i] * x;
    }
    const Eigen::VectorXd coefficients =
        Eigen::MatrixXd(normal.selfadjointView<Eigen::Lower>()).ldlt().solve(right);
    for (std::size_t i = 0; i < times.size(); ++i) {
        powers(times[i]);
        out[i] -= x.dot(coefficients);
    }
    return out;
}

}  // namespace wavetrak
