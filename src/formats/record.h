#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The record and what is fitted to it, as every floor sees them: its points, the bands the
// search looks in, the components it finds and the refined model.
namespace wavetrak {

// The double nearest pi, which is what the two-argument arc tangent of 0 and -1 gives; every
// conversion between hertz and radians per second goes through two_pi.
inline constexpr double pi = std::numbers::pi;
inline constexpr double two_pi = 2.0 * pi;

// The most points the program reads from a time-history file.
inline constexpr int max_points = 199999;

// A record's points: times and values from index 0, in two tables of a fixed capacity reserved
// once and never written beyond what is read, so the pages of a small record's tables are
// never touched.
class PointTable {
public:
    explicit PointTable(std::size_t capacity = max_points);

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    // Sets the number of points held; at most the capacity.
    void resize(std::size_t n);

    std::span<double> times() { return {time_, size_}; }
    std::span<double> values() { return {value_, size_}; }
    std::span<const double> times() const { return {time_, size_}; }
    std::span<const double> values() const { return {value_, size_}; }
    // The whole tables, for a reader to fill before it sets the size.
    std::span<double> time_slots() { return {time_, capacity_}; }
    std::span<double> value_slots() { return {value_, capacity_}; }

    // Asks the system for the tables in large pages (2 MB), for a record that will fill much
    // of them: a few page faults instead of one for every 4 kB. Each table then takes whole
    // large pages once touched. Nothing changes where the system has none to give.
    void prefer_large_pages();

private:
    struct Unmap {
        std::size_t bytes;
        void operator()(void* region) const;
    };

    std::size_t capacity_;
    std::size_t size_ = 0;
    std::size_t table_bytes_;  // each table's room, a whole number of large pages
    std::unique_ptr<void, Unmap> region_;
    double* time_;
    double* value_;
};

// A stretch of frequencies (Hz, or cycles per unit of the times) from `low` to `high`.
struct FrequencyRange {
    double low = 0.0;
    double high = 0.0;
};

// The frequencies a search for lines covers where `asked` bounds it: from max(asked.low, 1/T)
// (`resolution`) to asked.high, or to the Nyquist frequency where asked.high is 0 or beyond it.
inline FrequencyRange searched_range(FrequencyRange asked, double resolution, double nyquist) {
    return {std::max(asked.low, resolution),
            asked.high > 0.0 ? std::min(asked.high, nyquist) : nyquist};
}

// A frequency band of the parameter file: its centre and half-width in Hz, as the file gives
// them, and its edges, worked out as the program works them out.
struct Band {
    double centre = 0.0;
    double half_width = 0.0;
    double low() const { return centre - half_width; }
    double high() const { return centre + half_width; }
    FrequencyRange range() const { return {low(), high()}; }
};

// One fitted sinusoid: amp * sin(t * omega - phase).
struct Component {
    double amp = 0.0;
    double omega = 0.0;  // rad/s
    double phase = 0.0;  // rad
};

// The component's value at time t, rounded as the search, the residual update and the
// synthesis round it: the argument, its sine, then the product with the amplitude.
inline double component_value(const Component& c, double t) {
    return std::sin(t * c.omega - c.phase) * c.amp;
}

// Whether the component's value at t is a zero, of either sign: an empty component (amplitude
// 0) whose sine's argument is a number. Taking such a value away leaves any value but a zero
// (whose sign could flip) as it is, and adding it leaves any sum but -0 as it is: no sine is
// needed there.
inline bool zero_value(const Component& c, double t) {
    return c.amp == 0.0 && std::isfinite(t * c.omega - c.phase);
}

// The value less the component, as the residual update and the synthesis form it.
inline double less_component(double value, const Component& c, double t) {
    if (value != 0.0 && zero_value(c, t)) return value;
    return value - component_value(c, t);
}

// The root mean square of the values less the components (the search's, or a fit's start from
// them), each as the search forms it.
template <class AComponent>
double misfit_rms(std::span<const double> times, std::span<const double> values,
                  std::span<const AComponent> components) {
    double ss = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        double v = values[i];
        for (const Component& c : components) v -= component_value(c, times[i]);
        ss += v * v;
    }
    return std::sqrt(ss / static_cast<double>(times.size()));
}

// Whether a fitted component is a line the record holds, and if not, why: set where that is
// decided, together with the note that says it in words.
enum class Significance : unsigned char {
    significant,
    not_significant,  // by the false-alarm rule and S/N, or beyond what the record can hold
    model_fails,      // the model does not hold near it (RefinedComponent::misfit says how)
    undetermined,     // its deviations cannot be computed
    unrated,          // too few frequencies near it are free of lines to tell the noise
};

// One refined sinusoid, amp * sin(2 pi freq_hz (t - epoch) - phase), with amp >= 0 and phase
// in [0, 2 pi). Standard deviations are not-a-number where the data cannot determine them.
struct RefinedComponent {
    double amp = 0.0;
    double amp_sd = 0.0;
    double freq_hz = 0.0;
    double freq_hz_sd = 0.0;
    double phase = 0.0;
    double phase_sd = 0.0;
    double snr = 0.0;
    // The factor by which the deviations exceed those of white residuals: the residual's noise
    // near the component's frequency over its mean noise.
    double noise_factor = 1.0;
    // The false-alarm probability of a line this strong over the frequencies searched (from
    // the lowest resolvable to the Nyquist frequency of the mean rate): not-a-number where
    // none was worked out.
    double fap = std::numeric_limits<double>::quiet_NaN();
    // With decays fitted: the decay rate lambda (1/time unit) of amp exp(-lambda (t - epoch)),
    // the damping ratio lambda / sqrt(lambda^2 + omega^2) and the quality factor
    // omega / (2 lambda), each with its deviation; not-a-number (empty in refined.csv) without.
    double decay = std::numeric_limits<double>::quiet_NaN();
    double decay_sd = std::numeric_limits<double>::quiet_NaN();
    double zeta = std::numeric_limits<double>::quiet_NaN();
    double zeta_sd = std::numeric_limits<double>::quiet_NaN();
    double q = std::numeric_limits<double>::quiet_NaN();
    double q_sd = std::numeric_limits<double>::quiet_NaN();
    // With decays fitted: freq_hz is the damped frequency, at which the mode rings; the
    // natural (undamped) frequency sqrt(omega^2 + lambda^2) / (2 pi) is the one a model of mass
    // and stiffness has, with its deviation. Not-a-number without decays.
    double freq_natural_hz = std::numeric_limits<double>::quiet_NaN();
    double freq_natural_hz_sd = std::numeric_limits<double>::quiet_NaN();
    bool in_fit = true;  // false: no usable start, left out at amplitude 0
    // In a harmonic series: n for the n-th harmonic (1 the fundamental), its frequency n times
    // the fundamental's; 0 for a component of its own.
    int harmonic = 0;
    Significance significance = Significance::significant;
    // Where the model does not hold near it: what was found there (empty elsewhere).
    std::string misfit;
    // How well the model holds near it: what the residual holds there beyond its noise, as one
    // sine's amplitude, over the component's amplitude (0 where nothing is left beyond the
    // noise); not-a-number where not judged.
    double adequacy = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> notes;

    // Not significant for `why`, said by `note`; the first reason found stays the reason.
    void set_insignificant(Significance why, std::string note) {
        if (significance == Significance::significant) significance = why;
        notes.push_back(std::move(note));
    }
};

// A refined component's phase at t = 0, where amp sin(w (t - epoch) - phase) is
// amp sin(w t - (phase + w epoch)): the phase a search's Component (and a fit's start) takes.
inline double phase_at_zero(const RefinedComponent& c, double epoch) {
    return std::remainder(c.phase + two_pi * c.freq_hz * epoch, two_pi);
}

// Whether a component is in the fit and significant there.
inline bool is_significant(const RefinedComponent& c) {
    return c.in_fit && c.significance == Significance::significant;
}

// The refined model as refined.csv holds it: the components and, when one was fitted, a
// constant offset.
struct RefinedModel {
    std::vector<RefinedComponent> components;
    bool has_offset = false;
    double offset = 0.0;
    double offset_sd = 0.0;
    double offset_noise_factor = 1.0;
    double epoch = 0.0;  // the time at which the phases (and decaying amplitudes) are given
    // The trend: coefficients of x^1 .. x^D, x = (t - t_mid) / (T / 2), with deviations. A
    // reader sets t_mid and half_span (T / 2) from the record's times before using the model.
    std::vector<double> trend, trend_sd;
    double t_mid = 0.0;
    double half_span = 1.0;
    // Which b.in and b.out the model was fitted to (inputs_fingerprint); empty in a refined.csv
    // that does not say.
    std::string inputs;
};

// One component of a refined model at time t, its phase (and, decaying, its amplitude) at
// `epoch`.
inline double refined_component_value(const RefinedComponent& c, double epoch, double t) {
    const double envelope = std::isfinite(c.decay) ? std::exp(-c.decay * (t - epoch)) : 1.0;
    return envelope * c.amp * std::sin(two_pi * c.freq_hz * (t - epoch) - c.phase);
}

// The model at time t: the offset and the trend plus every component of nonzero amplitude,
// each with its phase (and, decaying, its amplitude) at the epoch.
double refined_value(const RefinedModel& model, double t);

// The values less the model at their times.
std::vector<double> residual_of(const RefinedModel& model, std::span<const double> times,
                                std::span<const double> values);

}  // namespace wavetrak
