/*
 * Turns the normal matrix of a finished fit into standard deviations and the values a user reads.
 * A single-channel Covariance is built first, from either a plain or a tied normal matrix; its
 * constructor does the factoring and keeps only the entries of the inverse within each parameter
 * group. set_refined_values then reads those entries component by component, and set_user_values
 * carries them through a Jacobian to amplitude, frequency, phase and damping. JointCovariance does
 * the matching work for channels fitted together, keeping the factors of a block elimination and
 * multiplying out a block when it is asked for.
 */
#include "refine/covariance.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "refine/scaled_normal.h"
#include "refine/starts.h"

namespace wavetrak {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// fmod keeps the sign of its argument, so a negative remainder is moved up by one turn. A tiny one
// such as -1e-20 then rounds to exactly 2 pi, which the last test turns into 0 to keep the range
// half-open.
double wrap_phase(double phase) {
    double p = std::fmod(phase, two_pi);
    if (p < 0.0) p += two_pi;
    if (p >= two_pi) p = 0.0;
    return p;
}

// The decay rate, the damping ratio zeta = lambda / sqrt(lambda^2 + omega^2), the quality factor
// Q = omega / (2 lambda) and the natural frequency sqrt(lambda^2 + omega^2) / (2 pi), with
// deviations from the covariance of (omega, lambda) by the gradient of each.
void set_damping(double lambda, double omega, const Eigen::Matrix2d& c, RefinedComponent& out) {
    // `c` is in the order (omega, lambda), so c(1, 1) is the decay's variance. With lambda = 3 and
    // omega = 4, r is 5, zeta is 0.6 and its gradient is (-12/125, 16/125) = (-0.096, 0.128).
    out.decay = lambda;
    out.decay_sd = std::sqrt(c(1, 1));
    const double r2 = lambda * lambda + omega * omega;
    const double r = std::sqrt(r2);
    const double r3 = r2 * r;
    out.freq_natural_hz = r / two_pi;
    const Eigen::Vector2d natural_gradient(omega / (r * two_pi), lambda / (r * two_pi));
    out.freq_natural_hz_sd = std::sqrt(natural_gradient.dot(c * natural_gradient));
    out.zeta = lambda / r;
    const Eigen::Vector2d zeta_gradient(-lambda * omega / r3, omega * omega / r3);
    out.zeta_sd = std::sqrt(zeta_gradient.dot(c * zeta_gradient));
    // Q has lambda in its denominator, so a decay of zero or below is reported as an infinite Q
    // with no deviation.
    if (lambda > 0.0) {
        out.q = omega / (2.0 * lambda);
        const Eigen::Vector2d q_gradient(1.0 / (2.0 * lambda), -omega / (2.0 * lambda * lambda));
        out.q_sd = std::sqrt(q_gradient.dot(c * q_gradient));
    } else {
        out.q = std::numeric_limits<double>::infinity();
        out.q_sd = nan;
    }
}

// Keeps the order in which entries were first found, which is also the order in which a note names
// the components.
void add_unique(std::vector<int>& list, int k) {
    if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
}

}  // namespace

void set_user_values(double a, double b, double w, double lambda, const Eigen::Matrix4d& c,
                     double from_epoch, RefinedComponent& out) {
    const double amp = std::hypot(a, b);
    const double sign = w < 0.0 ? -1.0 : 1.0;  // a negative frequency is the same sine mirrored
    out.amp = amp;
    out.freq_hz = sign * w / two_pi;
    // The phase at the epoch: sin(w t - phase) = sin(w (t - epoch) - (phase - w epoch)).
    out.phase = wrap_phase(sign * (w * from_epoch - std::atan2(b, a)));
    // (amp, f, phase, lambda) from (a, b, w, lambda): the gradient of each, then G C G^T.
    Eigen::Matrix4d g = Eigen::Matrix4d::Zero();
    // With a = 3 and b = 4 the amplitude is 5 and its row is (0.6, 0.8); the phase's row starts
    // (0.16, -0.12). The phase also moves with w, by from_epoch, so an epoch far from t_mid widens
    // the phase's deviation. Mirroring a frequency would negate whole rows, which leaves the
    // diagonal of G C G^T, the only part read, unchanged.
    g.row(0) << a / amp, b / amp, 0.0, 0.0;
    g.row(1) << 0.0, 0.0, 1.0 / two_pi, 0.0;
    g.row(2) << b / (amp * amp), -a / (amp * amp), from_epoch, 0.0;
    g.row(3) << 0.0, 0.0, 0.0, 1.0;
    const Eigen::Matrix4d v = g * c * g.transpose();
    out.amp_sd = std::sqrt(v(0, 0));
    out.freq_hz_sd = std::sqrt(v(1, 1));
    out.phase_sd = std::sqrt(v(2, 2));
    // A lambda that is not a number means no decay was fitted, and the damping fields of `out` are
    // then left as they were.
    if (!std::isnan(lambda)) set_damping(lambda, std::abs(w), c.bottomRightCorner<2, 2>(), out);
}

// `model` is kept by reference and read again on each lookup, so it must outlive this object.
// `work` is overwritten.
Covariance::Covariance(const Model& model, const Eigen::MatrixXd& normal, Eigen::MatrixXd& work,
                       double s2)
    : model_(model),
      s2_(s2),
      d_(column_scale(normal)),
      singular_(static_cast<std::size_t>(model.n_parameters), 0),
      tied_(model.a.size()) {
    const int p = model.n_parameters;
    scaled_into(normal, d_, 0.0, work);
    Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> factor(work);
    // p == 0 is tested first because an empty matrix has no smallest pivot to take.
    const bool regular =
        p == 0 || (factor.info() == Eigen::Success && factor.vectorD().minCoeff() > singular_share);
    Eigen::MatrixXd reduced;
    std::optional<Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower>> reduced_factor;
    if (!regular) {
        // The factorisation ran in place and destroyed S, so it is formed again before its
        // eigenvectors and its reduced block are read from it.
        scaled_into(normal, d_, 0.0, work);
        find_singular_directions(model, work);
    }
    // Parameters marked singular are dropped from S and the rest inverted alone, which gives the
    // deviations they have with the dropped ones held fixed. In the regular case every parameter
    // is kept and `position` is the identity.
    std::vector<int> kept;
    for (int i = 0; i < p; ++i) {
        if (!singular(i)) kept.push_back(i);
    }
    const int m = static_cast<int>(kept.size());
    std::vector<int> position(static_cast<std::size_t>(p), -1);
    for (int i = 0; i < m; ++i) position[static_cast<std::size_t>(kept[i])] = i;
    if (!regular) {
        reduced.resize(m, m);
        for (int j = 0; j < m; ++j) {
            // `kept` ascends, so i >= j reads only the lower triangle of `work`, and the lower
            // triangle is all that the factorisation needs.
            for (int i = j; i < m; ++i) reduced(i, j) = work(kept[i], kept[j]);
        }
        reduced_factor.emplace(reduced);
    }
    // Each branch is made a plain matrix so that the two have one type and no unevaluated Eigen
    // expression leaves the lambda.
    auto solve = [&](const Eigen::MatrixXd& rhs) -> Eigen::MatrixXd {
        return regular ? Eigen::MatrixXd(factor.solve(rhs))
                       : Eigen::MatrixXd(reduced_factor->solve(rhs));
    };

    // Entries never filled stay not-a-number, so reading a dropped parameter gives no plausible
    // figure. The inverse's columns are solved 64 at a time, which holds m x 64 numbers rather
    // than m x m; m = 150 takes batches of 64, 64 and 22.
    group_inverse_ = Eigen::MatrixXd::Constant(p, model.per_component(), nan);
    constexpr int batch = 64;
    for (int c0 = 0; c0 < m; c0 += batch) {
        int count = std::min(batch, m - c0);
        Eigen::MatrixXd unit = Eigen::MatrixXd::Zero(m, count);
        for (int j = 0; j < count; ++j) unit(c0 + j, j) = 1.0;
        Eigen::MatrixXd columns = solve(unit);
        for (int j = 0; j < count; ++j) {
            int param = kept[static_cast<std::size_t>(c0 + j)];
            int first_param = group_first(param);
            // The offset and the trend coefficients are groups of one.
            const bool alone = model.offset_index >= 0 && param >= model.offset_index;
            const int size = alone ? 1 : model.per_component();
            // With three parameters to a component, parameter 4 has its group start at 3, and its
            // row receives the inverse's entries (3, 4), (4, 4) and (5, 4).
            for (int q = 0; q < size; ++q) {
                int row = position[static_cast<std::size_t>(first_param + q)];
                if (row >= 0) group_inverse_(param, q) = columns(row, j);
            }
        }
    }
}

namespace {

// What a stiff string's second entry in P adds to (P T^-1 P^T)(i, j), in the scaled form: the
// rows' stiffness factors against the inverse's stiffness row and column.
double stiffness_terms(const ParameterTie& tie, const Eigen::MatrixXd& inverse,
                       const Eigen::VectorXd& d, std::size_t ui, std::size_t uj) {
    // Row i of P is factor[i] at reduced[i] plus stiffness_factor[i] at column b, so the product
    // has four terms. The one without stiffness is formed by the caller; these are the other
    // three. Dividing by `d` undoes the scaling of T.
    const int b = tie.stiffness_column;
    const int ri = tie.reduced[ui], rj = tie.reduced[uj];
    const double si = tie.stiffness_factor[ui] / d[b], sj = tie.stiffness_factor[uj] / d[b];
    const double fi = tie.factor[ui] / d[ri], fj = tie.factor[uj] / d[rj];
    return fi * sj * inverse(ri, b) + si * fj * inverse(b, rj) + si * sj * inverse(b, b);
}

}  // namespace

Covariance::Covariance(const Model& model, const Eigen::MatrixXd& tied_normal,
                       const ParameterTie& tie, double s2)
    : model_(model),
      s2_(s2),
      d_(Eigen::VectorXd::Ones(model.n_parameters)),
      singular_(static_cast<std::size_t>(model.n_parameters), 0),
      tied_(model.a.size()) {
    const int p = model.n_parameters;
    const Eigen::VectorXd d = column_scale(tied_normal);
    Eigen::MatrixXd work(tie.n_reduced, tie.n_reduced);
    scaled_into(tied_normal, d, 0.0, work);
    Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower> factor(work);
    group_inverse_ = Eigen::MatrixXd::Constant(p, model.per_component(), nan);
    // Written as a negated comparison so that a pivot that is not a number also counts as
    // singular. `tied_` stays empty here, so no component is named as the cause.
    if (factor.info() != Eigen::Success || !(factor.vectorD().minCoeff() > singular_share)) {
        std::fill(singular_.begin(), singular_.end(), 1);
        return;
    }
    const Eigen::MatrixXd inverse =
        factor.solve(Eigen::MatrixXd::Identity(tie.n_reduced, tie.n_reduced));
    for (int j = 0; j < p; ++j) {
        const int first = group_first(j);
        const bool alone = model.offset_index >= 0 && j >= model.offset_index;
        const int size = alone ? 1 : model.per_component();
        const auto uj = static_cast<std::size_t>(j);
        const int rj = tie.reduced[uj];
        for (int q = 0; q < size; ++q) {
            const auto ui = static_cast<std::size_t>(first + q);
            const int ri = tie.reduced[ui];
            // The scale of T is divided out here, and d_ is all ones in this constructor, so that
            // operator() does not scale a second time. The factor s2 is still left to operator().
            group_inverse_(j, q) =
                tie.factor[ui] * tie.factor[uj] * inverse(ri, rj) / (d[ri] * d[rj]);
            if (tie.stiffness_column >= 0)
                group_inverse_(j, q) += stiffness_terms(tie, inverse, d, ui, uj);
        }
    }
    if (tie.stiffness_column < 0) return;
    // The fundamental's frequency and the stiffness, for f0 and B.
    const int f = model.fundamental();
    const int rw = tie.reduced[static_cast<std::size_t>(model.first[static_cast<std::size_t>(f)] +
                                                        model.frequency_slot())];
    const int rb = tie.stiffness_column;
    const std::array<int, 2> r = {rw, rb};
    for (std::size_t i = 0; i < 2; ++i) {
        // Unlike group_inverse_, this already includes s2, as stiffness() hands it out unchanged.
        for (std::size_t j = 0; j < 2; ++j)
            stiffness_(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
                s2 * inverse(r[i], r[j]) / (d[r[i]] * d[r[j]]);
    }
}

void Covariance::find_singular_directions(const Model& model, const Eigen::MatrixXd& work) {
    const int p = model.n_parameters;
    // Needs S itself in the lower triangle of `work`, not its factors, and at least one parameter,
    // since the largest eigenvalue is taken below.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(
        Eigen::MatrixXd(work.selfadjointView<Eigen::Lower>()));
    const Eigen::VectorXd& values = eigen.eigenvalues();
    const double largest = values.cwiseAbs().maxCoeff();
    // The offset and the trend keep owner -1: they can be marked singular, but are not listed
    // among tied components.
    std::vector<int> owner(static_cast<std::size_t>(p), -1);
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        for (int q = 0; model.first[k] >= 0 && q < model.per_component(); ++q) {
            owner[static_cast<std::size_t>(model.first[k] + q)] = static_cast<int>(k);
        }
    }
    for (int e = 0; e < p; ++e) {
        // Negative eigenvalues left by rounding count as singular too, and so does every direction
        // of an all-zero matrix.
        if (values[e] > singular_share * largest) continue;
        std::vector<int> members;
        for (int i = 0; i < p; ++i) {
            // Eigenvectors have unit length, so a parameter belongs to the direction when it
            // carries over 1 % of the squared length. Two coinciding columns give entries of about
            // 0.71 and -0.71, and both are marked.
            if (std::abs(eigen.eigenvectors()(i, e)) <= 0.1) continue;
            singular_[static_cast<std::size_t>(i)] = 1;
            int k = owner[static_cast<std::size_t>(i)];
            if (k >= 0) add_unique(members, k);
        }
        for (int k : members) {
            for (int other : members) {
                if (other != k) add_unique(tied_[static_cast<std::size_t>(k)], other);
            }
        }
    }
    // A component with any singular parameter has none determined.
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        // Amplitude and phase mix a component's parameters, so a partial block would be of no use.
        // set_refined_values relies on this when it tests only the first parameter of a component.
        if (model.first[k] < 0) continue;
        bool any = false;
        for (int q = 0; q < model.per_component(); ++q) any = any || singular(model.first[k] + q);
        for (int q = 0; any && q < model.per_component(); ++q) {
            singular_[static_cast<std::size_t>(model.first[k] + q)] = 1;
        }
    }
}

int Covariance::group_first(int i) const {
    // The offset and each trend coefficient are groups of their own.
    if (model_.offset_index >= 0 && i >= model_.offset_index) return i;
    // Holds because components fill consecutive blocks of equal size from parameter 0: with three
    // to a block, parameter 7 gives 7 - 1 = 6.
    return i - i % model_.per_component();
}

double Covariance::operator()(int i, int j) const {
    // i and j must share a group, or the column index leaves the stored block.
    return s2_ * group_inverse_(j, i - group_first(j)) / (d_[i] * d_[j]);
}

void set_refined_values(const Model& model, const Covariance& covariance,
                        std::span<const StartComponent> start, std::span<const Band> bands,
                        RefineResult& result) {
    for (std::size_t k = 0; k < model.a.size(); ++k) {
        RefinedComponent& out = result.components[k];
        if (!out.in_fit) {
            const Band* band = band_of(bands, k);
            out.freq_hz = band != nullptr ? band->centre : start[k].omega / two_pi;
            out.amp_sd = out.freq_hz_sd = out.phase_sd = out.snr = nan;
            continue;
        }
        const double a = model.a[k], b = model.b[k], w = model.w[k];
        const double from_epoch = model.t_mid - result.epoch;
        const int q = model.first[k];
        // The values are still reported, from a zero covariance, and the deviations it yields are
        // then replaced by not-a-number. Passing no lambda leaves the damping fields alone.
        if (covariance.singular(q)) {
            set_user_values(a, b, w, nan, Eigen::Matrix4d::Zero(), from_epoch, out);
            out.amp_sd = out.freq_hz_sd = out.phase_sd = nan;
            std::string names;
            // Components count from 1 for the user, so tied components 0 and 2 read "1 and 3".
            for (int other : covariance.tied(k)) {
                names += (names.empty() ? "" : " and ") + std::to_string(other + 1);
            }
            out.notes.push_back(names.empty() ? "the data cannot determine it"
                                              : "cannot be told apart from component " + names);
            continue;
        }
        // C in the order (a, b, w, lambda); rows and columns of parameters not fitted stay 0.
        const int slot[4] = {0, 1, model.fit_frequencies ? model.frequency_slot() : -1,
                             model.fit_decay ? model.decay_slot() : -1};
        // A zero row adds nothing to G C G^T, so a frequency held fixed gets a deviation of 0
        // rather than not-a-number.
        Eigen::Matrix4d c = Eigen::Matrix4d::Zero();
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                if (slot[i] >= 0 && slot[j] >= 0) c(i, j) = covariance(q + slot[i], q + slot[j]);
            }
        }
        set_user_values(a, b, w, model.fit_decay ? model.lambda[k] : nan, c, from_epoch, out);
    }
    result.has_offset = model.offset_index >= 0;
    if (result.has_offset) {
        auto deviation = [&covariance](int i) {
            return covariance.singular(i) ? nan : std::sqrt(covariance(i, i));
        };
        result.offset = model.offset;
        result.offset_sd = deviation(model.offset_index);
        result.trend = model.trend;
        // Cleared so that a result filled twice does not collect deviations from both. The trend's
        // parameters directly follow the offset's.
        result.trend_sd.clear();
        for (std::size_t d = 0; d < model.trend.size(); ++d) {
            result.trend_sd.push_back(deviation(model.offset_index + 1 + static_cast<int>(d)));
        }
    }
}

JointCovariance::JointCovariance(const JointSystem& system, double s2) : s2_(s2) {
    // No damping, since a damped matrix would understate the deviations. The channels' own
    // inverses are asked for because own_own adds them.
    Elimination e = eliminate(system, 0.0, true);
    const Eigen::LDLT<Eigen::MatrixXd> factor(e.schur);
    if (e.schur.rows() > 0) {
        // Guarded because channels may share no parameters, and an empty matrix has no pivot. The
        // Schur complement's pivots join those of the channels' blocks, so one threshold judges
        // the whole system.
        e.smallest_pivot = std::min(e.smallest_pivot, factor.vectorD().minCoeff());
        shared_inverse_ = factor.solve(Eigen::MatrixXd::Identity(e.schur.rows(), e.schur.cols()));
    } else {
        shared_inverse_.resize(0, 0);
    }
    // A failure is only recorded, not thrown; the blocks mean something only where determined() is
    // true.
    determined_ = e.factored && e.smallest_pivot > singular_share &&
                  (e.schur.rows() == 0 || factor.info() == Eigen::Success);
    shared_scale_ = std::move(e.shared_scale);
    own_scale_ = std::move(e.own_scale);
    eliminated_ = std::move(e.eliminated);
    own_inverse_ = std::move(e.own_inverse);
}

Eigen::MatrixXd JointCovariance::shared() const {
    // The inverse of the Schur complement is the shared block of the full inverse. Entry (i, j) is
    // divided by both parameters' scales to return to their own units.
    return s2_ * shared_inverse_.cwiseQuotient(shared_scale_ * shared_scale_.transpose());
}

Eigen::MatrixXd JointCovariance::own_shared(std::size_t c) const {
    // For one shared and one own parameter with scaled coupling 0.5, the Schur complement is 0.75,
    // its inverse 1.333, and this entry -0.5 * 1.333 = -0.667.
    const Eigen::MatrixXd m = -(eliminated_[c] * shared_inverse_);
    return s2_ * m.cwiseQuotient(own_scale_[c] * shared_scale_.transpose());
}

Eigen::MatrixXd JointCovariance::own_own(std::size_t c, std::size_t r) const {
    // Two channels have no entry between them in the normal matrix, yet their parameters covary
    // through the shared ones, which is this product. A channel against itself adds D_c^-1: in the
    // same example, 0.333 + 1 = 1.333.
    Eigen::MatrixXd m = eliminated_[c] * shared_inverse_ * eliminated_[r].transpose();
    if (c == r) m += own_inverse_[c];
    return s2_ * m.cwiseQuotient(own_scale_[c] * own_scale_[r].transpose());
}

Eigen::MatrixXd JointCovariance::own(std::size_t c) const { return own_own(c, c); }

}  // namespace wavetrak
