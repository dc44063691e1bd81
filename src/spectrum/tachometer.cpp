#include "spectrum/tachometer.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

namespace wavetrak {
namespace {

// Calls visit(count, dt) for each revolution in order, dt its time from t_mid.
template <typename Visit>
int each_revolution(std::span<const double> times, std::span<const double> values, double t_mid,
                    double level, double rearm, Visit visit) {
    bool armed = values[0] < level;
    int count = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] < rearm) armed = true;
        if (!armed || !(values[i - 1] < level && values[i] >= level)) continue;
        armed = false;
        const double share = (level - values[i - 1]) / (values[i] - values[i - 1]);
        visit(count, times[i - 1] + share * (times[i] - times[i - 1]) - t_mid);
        ++count;
    }
    return count;
}

}  // namespace

ShaftSpeed shaft_speed(std::span<const double> times, std::span<const double> values,
                       double t_mid) {
    ShaftSpeed out;
    const std::size_t n = std::min(times.size(), values.size());
    if (n < 4) return out;
    times = times.first(n), values = values.first(n);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    if (!(*high > *low)) return out;
    const double level = 0.5 * (*low + *high), rearm = 0.25 * (3.0 * *low + *high);
    // Times scaled by the stretch's half span, so the normal equations stay well conditioned.
    const double half = std::max(0.5 * (times.back() - times.front()), 1e-300);
    Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
    Eigen::Vector4d right = Eigen::Vector4d::Zero();
    const int count = each_revolution(times, values, t_mid, level, rearm, [&](int k, double dt) {
        const double x = dt / half;
        const Eigen::Vector4d row(1.0, x, x * x, x * x * x);
        normal += row * row.transpose();
        right += row * static_cast<double>(k);
    });
    out.revolutions = count;
    if (count < 3) return out;
    // A cubic, a parabola or a line: the most terms that leave three degrees of freedom.
    const int terms = std::clamp(count - 3, 2, 4);
    Eigen::Vector4d c = Eigen::Vector4d::Zero();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Zero();
    inverse.topLeftCorner(terms, terms) = normal.topLeftCorner(terms, terms).inverse();
    c.head(terms) = inverse.topLeftCorner(terms, terms) * right.head(terms);
    out.hz = c[1] / half;
    out.rate = 2.0 * c[2] / (half * half);
    double rss = 0.0;
    each_revolution(times, values, t_mid, level, rearm, [&](int k, double dt) {
        const double x = dt / half;
        const double r = k - (c[0] + x * (c[1] + x * (c[2] + x * c[3])));
        rss += r * r;
    });
    // The scatter's estimate from few revolutions is itself loose: the deviation is that of
    // Student's t with its degrees of freedom, sqrt(dof / (dof - 2)) times the estimate.
    const int dof = count - terms;
    if (dof > 2) out.hz_sd = std::sqrt(rss / dof * inverse(1, 1) * dof / (dof - 2.0)) / half;
    return out;
}

}  // namespace wavetrak
