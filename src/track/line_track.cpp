#include "track/line_track.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

namespace wavetrak {

void LineTrack::clear() { count_ = 0, next_ = 0; }

void LineTrack::add(double t, double hz, double hz_sd, double rate, double rate_sd, double amp) {
    t_[next_] = t, hz_[next_] = hz;
    sd_[next_] = std::isfinite(hz_sd) && hz_sd > 0.0 ? hz_sd : 0.0;
    next_ = (next_ + 1) % most;
    count_ = std::min(count_ + 1, most);
    rate_ = rate, rate_sd_ = rate_sd;
    amp_ = amp;
}

LineTrack::Prediction LineTrack::predict(double t, double reach) const {
    Prediction out;
    if (count_ == 0) return out;
    const std::size_t last = (next_ + most - 1) % most;
    const double dt = t - t_[last];
    if (!(dt <= reach)) return out;
    // The windows within reach of the last, in time from the last, each row over its
    // deviation (the smallest of them where one is 0).
    double floor = INFINITY;
    for (std::size_t i = 0; i < count_; ++i)
        if (sd_[i] > 0.0) floor = std::min(floor, sd_[i]);
    if (!std::isfinite(floor)) floor = 1.0;
    using Rows = Eigen::Matrix<double, Eigen::Dynamic, 3, 0, most, 3>;
    Rows basis(0, 3);
    Eigen::Matrix<double, Eigen::Dynamic, 1, 0, most, 1> hz(0);
    for (std::size_t i = 0; i < count_; ++i) {
        const double from = t_[i] - t_[last];
        if (!(from >= -reach)) continue;
        const double w = 1.0 / std::max(sd_[i], floor);
        const Eigen::Index row = basis.rows();
        basis.conservativeResize(row + 1, 3);
        hz.conservativeResize(row + 1);
        basis.row(row) << w, w * from, w * from * from;
        hz[row] = w * hz_[i];
    }
    if (basis.rows() == 1) {
        // A window's own rate, shrunk towards 0 by its deviation: r^2 / (r^2 + sd^2) of it, so
        // that a rate the window cannot tell from 0 moves the line little.
        // Without a rate the line may be anywhere it can move to: no deviation bounds it.
        const double sd = std::isfinite(rate_sd_) ? rate_sd_ : 0.0;
        const double r = std::isfinite(rate_) ? rate_ : 0.0;
        out.rate = r * r > 0.0 ? r * (r * r / (r * r + sd * sd)) : 0.0;
        out.hz = hz_[last] + out.rate * dt;
        out.hz_sd = std::isfinite(rate_) ? std::hypot(sd_[last], sd * dt) : INFINITY;
        return out;
    }
    // The parabola where there are points enough and it bends plainly, the line where it
    // plainly slopes, the mean otherwise.
    for (int terms = basis.rows() >= 4 ? 3 : 2; terms >= 1; --terms) {
        using Small = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 3>;
        using Column = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 3, 1>;
        const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, most, 3> a =
            basis.leftCols(terms);
        const Small cov = (a.transpose() * a).inverse();
        const Column c = cov * (a.transpose() * hz);
        const int last_term = terms - 1;
        if (terms > 1 && std::abs(c[last_term]) < 3.0 * std::sqrt(cov(last_term, last_term)))
            continue;
        Column at(terms), slope(terms);
        at[0] = 1.0, slope[0] = 0.0;
        if (terms > 1) at[1] = dt, slope[1] = 1.0;
        if (terms > 2) at[2] = dt * dt, slope[2] = 2.0 * dt;
        out.hz = at.dot(c);
        out.rate = slope.dot(c);
        // A single window's scatter about the fit, where the deviations understate it.
        const double dof = static_cast<double>(a.rows() - terms);
        const double chi2 = (a * c - hz).squaredNorm();
        const double scale = dof > 0.0 ? std::max(1.0, chi2 / dof) : 1.0;
        out.hz_sd = std::sqrt(scale * at.dot(cov * at));
        return out;
    }
    return out;
}

}  // namespace wavetrak
