#include "identify/matrix_pencil.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>

#include "spectrum/decimate.h"

namespace wavetrak {
namespace {

// Up to this many entries the stacked Hankel matrix is decomposed itself; beyond, its Gram
// matrix, which costs one pass over the samples (its small singular values, below about 1e-8 of
// the largest, are then lost: far below any noise a long record holds).
constexpr double direct_entries = 250000.0;

// A channel less its mean, over its root mean square about the mean (1 where that is 0).
Eigen::VectorXd scaled_channel(std::span<const double> values) {
    const Eigen::Map<const Eigen::VectorXd> x(values.data(),
                                              static_cast<Eigen::Index>(values.size()));
    Eigen::VectorXd y = x.array() - x.mean();
    const double rms = std::sqrt(y.squaredNorm() / static_cast<double>(y.size()));
    if (rms > 0.0) y /= rms;
    return y;
}

// The right singular vectors of the channels' Hankel matrices stacked, strongest first:
// row i of channel c's matrix is its samples i .. i + L.
Eigen::MatrixXd right_singular_vectors(std::span<const Eigen::VectorXd> channels, int width) {
    const Eigen::Index columns = width + 1;
    Eigen::Index rows = 0;
    for (const Eigen::VectorXd& x : channels) rows += x.size() - width;
    if (static_cast<double>(rows) * static_cast<double>(columns) <= direct_entries) {
        Eigen::MatrixXd hankel(rows, columns);
        Eigen::Index row = 0;
        for (const Eigen::VectorXd& x : channels) {
            const Eigen::Index m = x.size() - width;
            for (Eigen::Index j = 0; j < columns; ++j) hankel.block(row, j, m, 1) = x.segment(j, m);
            row += m;
        }
        Eigen::BDCSVD<Eigen::MatrixXd> svd(hankel, Eigen::ComputeThinV);
        return svd.matrixV();
    }
    // G(j, k) = sum_i x(i + j) x(i + k) over the m rows: its first row directly, the rest from
    // the entry above and to the left, one sample leaving and one joining.
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(columns, columns);
    for (const Eigen::VectorXd& x : channels) {
        const Eigen::Index m = x.size() - width;
        Eigen::MatrixXd g(columns, columns);
        for (Eigen::Index k = 0; k < columns; ++k) g(0, k) = x.segment(0, m).dot(x.segment(k, m));
        for (Eigen::Index j = 1; j < columns; ++j) {
            for (Eigen::Index k = j; k < columns; ++k) {
                g(j, k) = g(j - 1, k - 1) - x[j - 1] * x[k - 1] + x[m + j - 1] * x[m + k - 1];
            }
        }
        gram += g.selfadjointView<Eigen::Upper>();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(gram);
    return eigen.eigenvectors().rowwise().reverse();
}

// The poles of order `order` from the strongest singular vectors, above the real axis.
std::vector<Pole> poles_of_order(const Eigen::MatrixXd& v, int order, double dt) {
    const Eigen::Index width = v.rows() - 1;
    const Eigen::MatrixXd v1 = v.topRows(width).leftCols(order);
    const Eigen::MatrixXd v2 = v.bottomRows(width).leftCols(order);
    const Eigen::MatrixXd shift = v1.completeOrthogonalDecomposition().solve(v2);
    const Eigen::EigenSolver<Eigen::MatrixXd> eigen(shift, false);
    std::vector<Pole> poles;
    for (const std::complex<double>& z : eigen.eigenvalues()) {
        const double angle = std::arg(z);
        // The offset, a trend and a line at the Nyquist frequency sit on the real axis.
        if (!(angle > 1e-9) || angle > std::numbers::pi - 1e-9 || !(std::abs(z) > 0.0)) continue;
        poles.push_back({angle / (2.0 * std::numbers::pi * dt), -std::log(std::abs(z)) / dt});
    }
    return poles;
}

// How far a pole may move from one order to the next and still be the same, besides a fifth of
// its own decay in either (a heavily damped pole is known less well: its line is wider).
struct Tolerance {
    double hz = 0.0;
    double decay = 0.0;
};

// The pole of `poles` nearest to `p` within the tolerance, or null.
const Pole* match(const Pole& p, const std::vector<Pole>& poles, const Tolerance& tolerance) {
    const Pole* best = nullptr;
    double nearest = std::numeric_limits<double>::infinity();
    const double hz_within = tolerance.hz + 0.2 * std::abs(p.decay) / (2.0 * std::numbers::pi);
    const double decay_within = tolerance.decay + 0.2 * std::abs(p.decay);
    for (const Pole& q : poles) {
        const double df = std::abs(q.hz - p.hz), dd = std::abs(q.decay - p.decay);
        if (df > hz_within || dd > decay_within) continue;
        const double distance = df / hz_within + dd / decay_within;
        if (distance < nearest) nearest = distance, best = &q;
    }
    return best;
}

std::string hz_text(double hz) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", hz);
    return text;
}

}  // namespace

PencilResult pencil_poles(std::span<const std::span<const double>> channels, double dt,
                          const PencilSettings& settings) {
    PencilResult out;
    if (channels.empty() || !(dt > 0.0)) return out;
    std::size_t shortest = channels[0].size();
    for (std::span<const double> c : channels) shortest = std::min(shortest, c.size());
    const int width = static_cast<int>(std::min<std::size_t>(
        shortest / 2, static_cast<std::size_t>(std::max(settings.max_width, 2))));
    std::size_t rows = 0;
    for (std::span<const double> c : channels) rows += c.size() - static_cast<std::size_t>(width);
    // The highest orders leave room in the matrix for the noise: at most two thirds of its
    // smaller side.
    const int room = static_cast<int>(2 * std::min<std::size_t>(rows, width) / 3);
    const int max_order = std::min(settings.max_order, room) / 2 * 2;
    if (width < 2 || max_order < 2) return out;
    out.width = width;
    out.max_order = max_order;

    std::vector<Eigen::VectorXd> scaled;
    for (std::span<const double> c : channels) scaled.push_back(scaled_channel(c));
    const Eigen::MatrixXd v = right_singular_vectors(scaled, width);

    const double resolution = 1.0 / (static_cast<double>(shortest - 1) * dt);
    const Tolerance tolerance{0.1 * resolution, 2.0 * std::numbers::pi * 0.1 * resolution};
    // Each order's poles, and how many orders in a row (ending at it) each has been found at.
    std::vector<std::vector<Pole>> by_order;  // orders 2, 4, ..., max_order
    std::vector<std::vector<int>> runs;
    for (int order = 2; order <= max_order; order += 2) {
        by_order.push_back(poles_of_order(v, order, dt));
        runs.emplace_back(by_order.back().size(), 1);
        if (by_order.size() < 2) continue;
        const std::vector<Pole>& before = by_order[by_order.size() - 2];
        const std::vector<int>& before_runs = runs[runs.size() - 2];
        for (std::size_t i = 0; i < by_order.back().size(); ++i) {
            const Pole* m = match(by_order.back()[i], before, tolerance);
            if (m != nullptr) runs.back()[i] = before_runs[m - before.data()] + 1;
        }
    }

    // The steady poles, each at the highest order whose run is long enough, once.
    const int needed = std::min(settings.repeats, static_cast<int>(by_order.size()));
    const double nyquist = 0.5 / dt;
    const auto [low, high] = searched_range(settings.range, resolution, nyquist);
    std::vector<Pole> held;
    for (std::size_t o = by_order.size(); o-- > 0;) {
        for (std::size_t i = 0; i < by_order[o].size(); ++i) {
            const Pole& p = by_order[o][i];
            if (runs[o][i] < needed || match(p, held, tolerance) != nullptr) continue;
            held.push_back(p);
            std::string reason;
            if (p.decay < -resolution)
                reason = "grows along the record (negative damping)";
            else if (p.decay > 2.0 * std::numbers::pi * p.hz)
                reason = "decays faster than it turns (Q below 1/2)";
            else if (p.hz < low || p.hz > high)
                reason = "outside " + hz_text(low) + " to " + hz_text(high);
            if (!reason.empty())
                out.dropped.push_back({p, reason});
            else
                out.poles.push_back({{p.hz, std::max(p.decay, 0.0)}, runs[o][i]});
        }
    }
    // The highest order's other poles came and went.
    for (const Pole& p : by_order.back()) {
        if (match(p, held, tolerance) == nullptr)
            out.dropped.push_back({p, "not repeated over " + std::to_string(needed) + " orders"});
    }
    std::sort(out.poles.begin(), out.poles.end(),
              [](const StablePole& a, const StablePole& b) { return a.pole.hz < b.pole.hz; });
    return out;
}

PencilResult decimated_pencil_poles(std::span<const std::span<const double>> channels, double dt,
                                    const PencilSettings& settings, std::size_t fewest) {
    if (channels.empty()) return {};
    std::size_t shortest = channels[0].size();
    for (std::span<const double> c : channels) shortest = std::min(shortest, c.size());
    // A decimated record's ends ring for some 2 / (1 - pass) of its steps: three times that is
    // left out at either end.
    constexpr auto edge = static_cast<std::size_t>(6.0 / (1.0 - decimation_pass));
    const auto usable = [&](int factor) {
        const std::size_t m = (shortest + factor - 1) / factor;
        return m > 2 * edge ? m - 2 * edge : 0;
    };
    PencilResult out = pencil_poles(channels, dt, settings);
    const double nyquist = 0.5 / dt;
    for (int factor = 4; usable(factor) >= fewest; factor *= 4) out.factors.push_back(factor);
    if (out.factors.empty()) return out;
    // The stretch each level keeps: above the next level's highest passed frequency.
    const auto lowest_of = [&](std::size_t level) {
        return level < out.factors.size()
                   ? decimation_pass * nyquist / static_cast<double>(out.factors[level])
                   : 0.0;
    };
    const auto keep = [](PencilResult& level, double low, double high) {
        std::erase_if(level.poles,
                      [&](const StablePole& p) { return !(p.pole.hz > low && p.pole.hz <= high); });
        std::erase_if(level.dropped, [&](const DroppedPole& p) {
            return !(p.pole.hz > low && p.pole.hz <= high);
        });
    };
    keep(out, lowest_of(0), nyquist);
    for (std::size_t level = 0; level < out.factors.size(); ++level) {
        const int factor = out.factors[level];
        std::vector<std::vector<double>> low(channels.size());
        std::vector<std::span<const double>> spans;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            low[c] = decimated(channels[c], factor);
            spans.emplace_back(low[c].data() + edge, usable(factor));
        }
        PencilResult found = pencil_poles(spans, dt * factor, settings);
        keep(found, lowest_of(level + 1), lowest_of(level));
        out.poles.insert(out.poles.end(), found.poles.begin(), found.poles.end());
        out.dropped.insert(out.dropped.end(), found.dropped.begin(), found.dropped.end());
    }
    std::sort(out.poles.begin(), out.poles.end(),
              [](const StablePole& a, const StablePole& b) { return a.pole.hz < b.pole.hz; });
    return out;
}

}  // namespace wavetrak
