#include "track/track.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

#include "formats/point_check.h"
#include "identify/adequacy.h"
#include "refine/channels_refine.h"
#include "refine/record_refine.h"
#include "spectrum/onset.h"
#include "track/line_track.h"

namespace wavetrak {
namespace {

// Points read from the supply at a time.
constexpr std::size_t stretch_points = std::size_t{1} << 16;
// The fewest points a window is fitted with, beyond its parameters.
constexpr std::size_t spare_points = 4;

// The points held: those of the current window and a stretch beyond it, the record's earlier
// points let go as the windows move on.
struct HeldPoints {
    std::vector<double> times, values;
    std::vector<double> sigmas;  // each point's, where the record gives them
    bool ended = false;
    // The last two times read, kept when the points are let go: once the record has ended, it
    // ends at the last plus the interval between them.
    double last = 0.0, previous = 0.0;
    std::size_t count = 0;

    Status read_more(const PointSupply& supply, const SigmaSupply* sigma_supply) {
        const Result<std::size_t> read = supply(times, values, stretch_points);
        if (!read) return Failure{read.error()};
        const std::size_t got = *read;
        if (got > 0 && sigma_supply != nullptr && *sigma_supply) {
            if (Status weighed = (*sigma_supply)(sigmas, got); !weighed) return weighed;
        }
        ended = got == 0;
        if (got > 0) {
            const std::size_t n = times.size();
            previous = n >= 2 ? times[n - 2] : last;
            last = times[n - 1];
            count += got;
        }
        return {};
    }

    double record_end() const { return count >= 2 ? last + (last - previous) : last; }

    void drop_before(double t) {
        const auto first = std::lower_bound(times.begin(), times.end(), t) - times.begin();
        times.erase(times.begin(), times.begin() + first);
        values.erase(values.begin(), values.begin() + first);
        if (!sigmas.empty()) sigmas.erase(sigmas.begin(), sigmas.begin() + first);
    }

    // The sigmas of the points in [t_start, t_end); empty where there are none.
    std::span<const double> sigmas_in(double t_start, double t_end) const {
        if (sigmas.empty()) return {};
        const auto lo = std::lower_bound(times.begin(), times.end(), t_start) - times.begin();
        const auto hi = std::lower_bound(times.begin(), times.end(), t_end) - times.begin();
        return {sigmas.data() + lo, static_cast<std::size_t>(hi - lo)};
    }
};

// A component as the search writes one, its phase at t = 0.
Component wave_of(const RefinedComponent& c, double epoch) {
    if (!c.in_fit || !(c.amp > 0.0) || !std::isfinite(c.amp) || !std::isfinite(c.freq_hz))
        return {};
    return {c.amp, two_pi * c.freq_hz, phase_at_zero(c, epoch)};
}

// The notes of a refinement say what it did with "the search's" components; a window's were
// another's.
void name_the_starts(const std::string& source, RefineResult& fit) {
    static const std::string search = "the search's";
    static const std::string restarted = "the search's amplitude is 0; started again at";
    for (RefinedComponent& c : fit.components) {
        for (std::string& note : c.notes) {
            if (source == "bands" && note.rfind(restarted, 0) == 0) {
                note.replace(0, restarted.size(), "started at its band's best peak,");
            } else if (note.rfind(search, 0) == 0) {
                note.replace(0, search.size(), source);
            }
        }
    }
}

// The window's settings: the phases at its middle unless an epoch is given, significance apart
// from adequacy.
RefineOptions window_settings(const TrackOptions& options, const TrackWindow& window) {
    RefineOptions settings = options.refine;
    // A window's line is significant by its false-alarm probability; how well the window's
    // model holds near it is said apart. Within a track a drift's remedy is the sweep.
    settings.significance_apart = true;
    settings.drift_first = true;
    if (settings.remedies.track == Remedies{}.track)
        settings.remedies.track = "fit its sweep within each window with --sweep";
    if (!settings.has_epoch) {
        settings.has_epoch = true;
        settings.epoch = window.t_mid;
    }
    return settings;
}

// Why a window of `n` points (the fewest of any channel's) is not fitted: too few for its
// parameters; empty where it has enough.
std::string too_few(std::size_t n, std::size_t components, const RefineOptions& settings,
                    bool sweep) {
    const std::size_t parameters = components * (sweep            ? 5
                                                 : settings.decay ? 4
                                                                  : 3) +
                                   1 + static_cast<std::size_t>(std::max(settings.trend, 0));
    if (n >= parameters + spare_points) return {};
    char text[200];
    std::snprintf(text, sizeof text, "%zu points in the window, too few for its %zu parameters", n,
                  parameters);
    return text;
}

// The shape of mode k in a joint fit: each channel's amplitude ratio and phase against the
// first's, as complex numbers.
std::vector<std::complex<double>> shape_of(const ChannelsResult& fit, std::size_t k) {
    std::vector<std::complex<double>> shape;
    if (k >= fit.modes.modes.size()) return shape;
    shape.reserve(fit.modes.modes[k].shape.size());
    for (const ShapeEntry& e : fit.modes.modes[k].shape)
        shape.push_back(std::polar(e.ratio, e.phase_determined ? e.phase : 0.0));
    return shape;
}

// The modal assurance criterion of two shapes: |a^H b|^2 / (a^H a b^H b).
double assurance(std::span<const std::complex<double>> a, std::span<const std::complex<double>> b) {
    if (a.empty() || a.size() != b.size()) return std::nan("");
    std::complex<double> cross = 0.0;
    double aa = 0.0, bb = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c) {
        cross += std::conj(a[c]) * b[c];
        aa += std::norm(a[c]);
        bb += std::norm(b[c]);
    }
    return aa > 0.0 && bb > 0.0 ? std::norm(cross) / (aa * bb) : std::nan("");
}

// The first channel's part of a joint fit, each mode's rating and notes the mode's own.
RefineResult reference_part(const ChannelsResult& fit) {
    RefineResult out = fit.channels[0];
    for (std::size_t k = 0; k < out.components.size() && k < fit.modes.modes.size(); ++k) {
        const SharedMode& mode = fit.modes.modes[k];
        out.components[k].fap = mode.fap;
        out.components[k].notes = mode.notes;
    }
    out.stop = fit.stop;
    return out;
}

// A start moved to the angular frequency `omega`, its value at time `t` kept.
void move_start(StartComponent& start, double omega, double t) {
    start.phase = std::remainder(start.phase + (omega - start.omega) * t, two_pi);
    start.omega = omega;
}

// What the windows share as they move on: the next window's start (each component with its
// decay, where decays are fitted), whose it is, the modes' shapes in the first window, and each
// component's track (LineTrack), from which its frequency in later windows is predicted.
struct Carried {
    std::vector<StartComponent> starts;
    std::string source;
    std::vector<std::vector<std::complex<double>>> first_shapes;
    std::vector<LineTrack> tracks;
    double reach = 0.0;  // how far a track is extrapolated
    // This window's, from the tracks: each frequency and its rate (not-a-number where there is
    // no track), whether it is held there (the weaker of two lines predicted within 1/W), and
    // after the fit whether it crossed another line or was off its own.
    std::vector<double> predicted, predicted_sd, predicted_rate;
    std::vector<char> held, crossing, lost;
    std::vector<int> harmonic;  // each component's place in a series (0: its own line)
    std::vector<int> lost_run;  // windows in a row off its own line

    // Each track's frequency at t_mid (a series' terms at n times their fundamental's).
    void predict(double t_mid) {
        const std::size_t n = starts.size();
        tracks.resize(n);
        predicted.assign(n, std::nan("")), predicted_rate.assign(n, std::nan(""));
        predicted_sd.assign(n, std::nan(""));
        for (std::size_t k = 0; k < n; ++k) {
            const LineTrack::Prediction p = tracks[k].predict(t_mid, reach);
            predicted[k] = p.hz, predicted_rate[k] = p.rate, predicted_sd[k] = p.hz_sd;
        }
        follow_series();
    }

    // Which lines are held in the window of `window`'s length: where two lines are predicted
    // within 1/W of each other, a free line beside a series' term (the series holds the term),
    // and of two free lines the weaker.
    void choose_held(double window) {
        const std::size_t n = predicted.size();
        held.assign(n, 0);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t j = 0; j < n; ++j) {
                if (j == k || !(std::abs(predicted[j] - predicted[k]) < 1.0 / window)) continue;
                const bool mine_tied = k < harmonic.size() && harmonic[k] > 0;
                const bool theirs_tied = j < harmonic.size() && harmonic[j] > 0;
                const double mine = tracks[k].amplitude(), theirs = tracks[j].amplitude();
                if (!mine_tied && (theirs_tied || mine < theirs || (mine == theirs && k > j)))
                    held[k] = 1;
            }
        }
    }

    // A series' terms predicted at n times its fundamental's prediction.
    void follow_series() {
        std::size_t fundamental = harmonic.size();
        for (std::size_t k = 0; k < harmonic.size(); ++k)
            if (harmonic[k] == 1) fundamental = k;
        if (fundamental == harmonic.size()) return;
        for (std::size_t k = 0; k < harmonic.size() && k < predicted.size(); ++k) {
            if (harmonic[k] <= 1) continue;
            predicted[k] = harmonic[k] * predicted[fundamental];
            predicted_rate[k] = harmonic[k] * predicted_rate[fundamental];
            predicted_sd[k] = harmonic[k] * predicted_sd[fundamental];
        }
    }

    // Whether component k of the fit is trusted: significant, on its own line, and no other
    // line within 1.5/W to lean on it.
    bool trusted(const RefineResult& fit, std::size_t k, double window) const {
        const RefinedComponent& c = fit.components[k];
        if (!is_significant(c) || (k < crossing.size() && crossing[k] != 0) ||
            (k < lost.size() && lost[k] != 0))
            return false;
        for (std::size_t j = 0; j < fit.components.size(); ++j) {
            const RefinedComponent& o = fit.components[j];
            if (j != k && o.in_fit && std::abs(o.freq_hz - c.freq_hz) < 1.5 / window) return false;
        }
        return true;
    }

    // The next window's starts from this one's fit, whose middle is t_mid; `next_mid` the next
    // window's. A trusted component goes on its track; any other on a track starts where the
    // track goes.
    void take(const RefineResult& fit, std::span<const SweepRates> rates, double t_mid,
              double next_mid, double window, bool decay) {
        constexpr int most_lost = 4;
        // A harmonic series's first window gives its terms in place of the start's first.
        if (starts.size() < fit.components.size()) starts.resize(fit.components.size());
        tracks.resize(starts.size());
        lost_run.resize(starts.size(), 0);
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const RefinedComponent& c = fit.components[k];
            // Off its track window after window, the line is its own and the track was wrong:
            // the track starts again from here.
            lost_run[k] = k < lost.size() && lost[k] != 0 ? lost_run[k] + 1 : 0;
            if (lost_run[k] > most_lost) tracks[k].clear(), lost_run[k] = 0;
            if (trusted(fit, k, window))
                tracks[k].add(t_mid, c.freq_hz, c.freq_hz_sd,
                              k < rates.size() ? rates[k].freq_rate : NAN,
                              k < rates.size() ? rates[k].freq_rate_sd : NAN, c.amp);
            starts[k] = {wave_of(c, fit.epoch)};
            if (decay) starts[k].decay = std::isfinite(c.decay) ? std::max(c.decay, 0.0) : 0.0;
            const LineTrack::Prediction next = tracks[k].predict(next_mid, reach);
            if (!(next.hz > 0.0)) continue;
            // Beside another line a fit may trade amplitude with it: the track's is the start.
            const bool beside = k < crossing.size() && crossing[k] != 0;
            if (!(starts[k].amp > 0.0) || (beside && tracks[k].amplitude() > 0.0))
                starts[k].amp = tracks[k].amplitude();
            move_start(starts[k], two_pi * next.hz, next_mid);
        }
        hold_series(fit, next_mid);
    }

    // A series' terms started at n times its fundamental's start, as the series ties them.
    void hold_series(const RefineResult& fit, double next_mid) {
        harmonic.assign(starts.size(), 0);
        std::size_t fundamental = starts.size();
        for (std::size_t k = 0; k < starts.size(); ++k) {
            harmonic[k] = fit.components[k].harmonic;
            if (harmonic[k] == 1) fundamental = k;
        }
        if (fundamental == starts.size()) return;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            if (harmonic[k] > 1)
                move_start(starts[k], harmonic[k] * starts[fundamental].omega, next_mid);
        }
    }
};

// The length of the stretches an onset is sought over in a window: a sixteenth of it, and two
// periods of the lowest line started or more.
double onset_block(const TrackOptions& options, const Carried& carried) {
    double lowest = INFINITY;
    for (const StartComponent& c : carried.starts)
        if (c.amp > 0.0 && c.omega > 0.0) lowest = std::min(lowest, c.omega / two_pi);
    return std::max(options.window / 16.0, std::isfinite(lowest) ? 2.0 / lowest : 0.0);
}

// A window that holds the onset of a new ring-down after its first stretch holds two models:
// its lines are not significant there.
void judge_onset(const TrackOptions& options, const Carried& carried, std::span<const double> times,
                 std::span<const double> values, TrackWindow& window) {
    const double block = onset_block(options, carried);
    window.onset = find_onset(times, values, block);
    if (!std::isfinite(window.onset)) return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "not significant: a new ring-down starts at %.9g within the window (an impulse): "
                  "one model does not hold across it%s",
                  window.onset, options.refine.decay ? "; --at-impulses starts windows there" : "");
    for (RefinedComponent& c : window.fit.components)
        if (c.in_fit) c.set_insignificant(Significance::not_significant, text);
}

// Whether the window's lines are each its own: two components within 1/W of each other (or
// one held at its track beside another) cross, noted on both, the weaker not significant
// there; a component further from where its track predicts it than 0.5/W (or 5 deviations of
// its frequency and the prediction's) has taken another line: not significant, and later
// windows start it where its own line goes.
void judge_identities(const TrackOptions& options, Carried& carried, TrackWindow& window) {
    std::vector<RefinedComponent>& components = window.fit.components;
    const std::size_t n = components.size();
    const double near = 1.0 / options.window;
    carried.lost.assign(n, 0);
    carried.crossing.assign(n, 0);
    const auto held = [&](std::size_t k) { return k < carried.held.size() && carried.held[k]; };
    char text[240];
    for (std::size_t k = 0; k < n; ++k) {
        RefinedComponent& c = components[k];
        if (!c.in_fit) continue;
        for (std::size_t j = 0; j < n; ++j) {
            const RefinedComponent& other = components[j];
            if (j == k || !other.in_fit || !(std::abs(other.freq_hz - c.freq_hz) < near)) continue;
            std::snprintf(text, sizeof text, "crossing component %zu", j + 1);
            c.notes.emplace_back(text);
            carried.crossing[k] = 1;
            // The weaker by what the lines were before they met (their tracks), where either
            // has been trusted; otherwise by what the window gives them.
            const double mine = k < carried.tracks.size() ? carried.tracks[k].amplitude() : 0.0;
            const double theirs = j < carried.tracks.size() ? carried.tracks[j].amplitude() : 0.0;
            const bool tracked = mine > 0.0 || theirs > 0.0;
            const double a = tracked ? mine : c.amp, b = tracked ? theirs : other.amp;
            const bool weaker = a < b || (a == b && k > j);
            if (weaker) {
                std::snprintf(text, sizeof text,
                              "not significant: within 1/W of component %zu, the stronger; the "
                              "window cannot tell their lines apart",
                              j + 1);
                c.set_insignificant(Significance::not_significant, text);
            }
        }
        const double predicted = k < carried.predicted.size() ? carried.predicted[k] : NAN;
        if (!std::isfinite(predicted) || held(k)) continue;
        const double off = std::abs(c.freq_hz - predicted);
        // A prediction without a bound (a track of one window and no rate) judges nothing.
        const double spread = std::hypot(c.freq_hz_sd, carried.predicted_sd[k]);
        if (std::isinf(spread)) continue;
        if (!(off > std::max(0.5 * near, 5.0 * (std::isnan(spread) ? 0.0 : spread)))) continue;
        carried.lost[k] = 1;
        std::snprintf(text, sizeof text,
                      "not significant: %.7g %s off its own line (%.7g predicted from its "
                      "track): it has taken another line; the next window starts it on its own",
                      off, options.refine.frequency_unit.c_str(), predicted);
        c.set_insignificant(Significance::not_significant, text);
    }
}

// A sweep's start from the carried starts: each component at its start's amplitude,
// frequency and phase at the window's middle t_mid, its decay and its place in a series; the
// offset and trend 0 (the sweep solves them first).
RefineResult seed_of(const Carried& carried, const RefineOptions& settings, double t_mid) {
    RefineResult seed;
    seed.epoch = t_mid;
    seed.has_offset = true;
    seed.trend.assign(static_cast<std::size_t>(std::max(settings.trend, 0)), 0.0);
    seed.trend_sd = seed.trend;
    seed.stop = FitStop::sum_settled;
    for (std::size_t k = 0; k < carried.starts.size(); ++k) {
        const StartComponent& s = carried.starts[k];
        RefinedComponent c;
        c.amp = s.amp;
        c.freq_hz = s.omega / two_pi;
        // amp sin(w t - phase0) = amp sin(w (t - t_mid) - (phase0 - w t_mid)).
        c.phase = std::remainder(s.phase - s.omega * t_mid, two_pi);
        c.decay = settings.decay ? (std::isfinite(s.decay) ? s.decay : 0.0) : std::nan("");
        c.harmonic = k < carried.harmonic.size() ? carried.harmonic[k] : 0;
        seed.components.push_back(c);
    }
    return seed;
}

// The window's refinement of the points of each channel in it, from the carried starts; the
// next window's starts from its answer.
Status fit_window(std::span<const ChannelPoints> points, std::span<const double> sigmas,
                  std::span<const Band> bands, const TrackOptions& options, WorkerPool& pool,
                  Carried& carried, TrackWindow& window, SweepWork& work) {
    RefineOptions settings = window_settings(options, window);
    settings.sigmas = sigmas;
    std::size_t fewest = points[0].times.size();
    for (const ChannelPoints& p : points) fewest = std::min(fewest, p.times.size());
    window.skipped = too_few(fewest, carried.starts.size(), settings, options.sweep);
    window.mac.assign(points.size() > 1 ? carried.starts.size() : 0, std::nan(""));
    window.rates.clear();
    if (!window.skipped.empty()) {
        window.fit = RefineResult{};
        window.fit.components.resize(carried.starts.size());
        return {};
    }
    if (points.size() == 1 && options.sweep) {
        // After the first window the sweep starts where the tracks go, unless a line has to be
        // found again (the steady refinement starts it at its band's best peak).
        const bool found =
            window.index > 0 && std::all_of(carried.starts.begin(), carried.starts.end(),
                                            [](const StartComponent& c) { return c.amp > 0.0; });
        if (found) {
            window.fit = seed_of(carried, settings, window.t_mid);
        } else {
            Result<RefineResult> fitted = refine_record(points[0].times, points[0].values,
                                                        carried.starts, bands, settings, pool);
            if (!fitted) return Failure{fitted.error()};
            window.fit = *std::move(fitted);
        }
        const SweepStart from{carried.predicted, carried.predicted_rate, carried.held, found};
        window.rates =
            sweep_fit(points[0].times, points[0].values, from, settings, window.fit, work, pool);
    } else if (points.size() == 1) {
        Result<RefineResult> fitted = refine_and_judge(points[0].times, points[0].values,
                                                       carried.starts, bands, settings, pool);
        if (!fitted) return Failure{fitted.error()};
        window.fit = *std::move(fitted);
    } else {
        Result<ChannelsResult> fitted =
            refine_channels(points, carried.starts, bands, settings, pool);
        if (!fitted) return Failure{fitted.error()};
        judge_channels(*fitted, points, settings, pool);
        window.channels = *std::move(fitted);
        window.fit = reference_part(window.channels);
        if (carried.first_shapes.empty()) {
            for (std::size_t k = 0; k < carried.starts.size(); ++k)
                carried.first_shapes.push_back(shape_of(window.channels, k));
        }
        for (std::size_t k = 0; k < carried.starts.size(); ++k)
            window.mac[k] = assurance(carried.first_shapes[k], shape_of(window.channels, k));
    }
    name_the_starts(carried.source, window.fit);
    judge_onset(options, carried, points[0].times, points[0].values, window);
    judge_identities(options, carried, window);
    carried.take(window.fit, window.rates, window.t_mid, window.t_mid + options.step,
                 options.window, settings.decay);
    carried.source = "the previous window's";
    return {};
}

// Reads on in every channel until each holds the window's end or has ended.
Status read_past(std::vector<HeldPoints>& held, std::span<const PointSupply> supplies,
                 const SigmaSupply& sigmas, double t_end) {
    for (std::size_t c = 0; c < held.size(); ++c) {
        while (!held[c].ended && (held[c].times.empty() || held[c].times.back() < t_end)) {
            if (Status read = held[c].read_more(supplies[c], c == 0 ? &sigmas : nullptr); !read)
                return read;
        }
    }
    return {};
}

// Each channel's points in [t_start, t_end).
void points_in(const std::vector<HeldPoints>& held, double t_start, double t_end,
               std::vector<ChannelPoints>& points) {
    points.clear();
    for (const HeldPoints& h : held) {
        const auto lo = std::lower_bound(h.times.begin(), h.times.end(), t_start) - h.times.begin();
        const auto hi = std::lower_bound(h.times.begin(), h.times.end(), t_end) - h.times.begin();
        const auto n = static_cast<std::size_t>(hi - lo);
        points.push_back({{h.times.data() + lo, n}, {h.values.data() + lo, n}});
    }
}

// Whether the window ends within the first channel's record (at its last time plus its last
// interval); a first window that does not is a failure.
Result<bool> within_record(const HeldPoints& reference, double t_first, const TrackWindow& window,
                           double length) {
    if (!reference.ended) return true;
    const double record_end = reference.record_end();
    if (window.t_end <= record_end + 1e-9 * length) return true;
    if (window.index > 0) return false;
    char text[200];
    std::snprintf(text, sizeof text,
                  "the record spans %.6g (to %.6g), less than one window of %.6g",
                  record_end - t_first, record_end, length);
    return Failure{text};
}

// Why the settings cannot be tracked over `channels` channels; nothing where they can.
Status check_options(const TrackOptions& options, std::size_t channels) {
    if (!(options.window > 0.0) || !(options.step > 0.0) || !std::isfinite(options.window) ||
        !std::isfinite(options.step)) {
        return Failure{"the window and the step must be positive"};
    }
    if (options.sigmas && channels > 1)
        return Failure{"standard deviations per point weigh one record, not channels"};
    if (options.sweep && (channels > 1 || options.sigmas || options.refine.has_epoch))
        return Failure{
            "a sweep is fitted in one record whose points weigh alike, its phases at each "
            "window's middle"};
    if (options.at_impulses && !options.refine.decay)
        return Failure{"windows at impulses are for ring-downs: fit decays with them"};
    return {};
}

// Where the next window starts: every step from the record's first time, or with windows at
// impulses, at the next onset of a ring-down after the last window's start (reading on until
// one is found); not-a-number where the record holds no more.
Result<double> window_start(std::vector<HeldPoints>& held, std::span<const PointSupply> all,
                            const TrackOptions& options, const Carried& carried, double t_first,
                            const TrackWindow& last) {
    if (last.index == 0) return t_first;
    if (!options.at_impulses) return t_first + last.index * options.step;
    const double block = onset_block(options, carried);
    double from = last.t_start + block;
    HeldPoints& h = held[0];
    for (;;) {
        const auto lo = std::lower_bound(h.times.begin(), h.times.end(), from) - h.times.begin();
        const auto n = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(h.times.size()) - lo);
        const double onset = find_onset({h.times.data() + lo, n}, {h.values.data() + lo, n}, block);
        if (std::isfinite(onset)) return onset;
        if (h.ended) return std::nan("");
        // Keep the last two stretches (the one before an onset among them), read on.
        if (n > 0) from = std::max(from, h.times.back() - 2.0 * block);
        for (HeldPoints& other : held) other.drop_before(from);
        if (Status read = h.read_more(all[0], &options.sigmas); !read) return Failure{read.error()};
    }
}

// The shaft's speed from the tachometer's points in the window; where it is known, the first
// component (a series' fundamental) is predicted and started there.
ShaftSpeed steer_by_shaft(const ChannelPoints& tachometer, const TrackWindow& window,
                          Carried& carried) {
    const ShaftSpeed shaft = shaft_speed(tachometer.times, tachometer.values, window.t_mid);
    if (!(shaft.hz > 0.0) || carried.starts.empty()) return shaft;
    std::size_t first = 0;
    for (std::size_t k = 0; k < carried.harmonic.size(); ++k)
        if (carried.harmonic[k] == 1) first = k;
    carried.predicted[first] = shaft.hz;
    carried.predicted_rate[first] = shaft.rate;
    carried.predicted_sd[first] = shaft.hz_sd;
    carried.follow_series();
    move_start(carried.starts[first], two_pi * shaft.hz, window.t_mid);
    if (carried.starts[first].amp <= 0.0) carried.starts[first].amp = 1.0;
    for (std::size_t k = 0; k < carried.harmonic.size(); ++k) {
        if (carried.harmonic[k] > 1)
            move_start(carried.starts[k], carried.harmonic[k] * two_pi * shaft.hz, window.t_mid);
    }
    return shaft;
}

}  // namespace

Status track(std::span<const PointSupply> supplies, const TrackStart& start,
             const TrackOptions& options, WorkerPool& pool, const WindowSink& sink) {
    if (Status usable = check_options(options, supplies.size()); !usable) return usable;
    // The channels' points, then the tachometer's where there is one.
    std::vector<PointSupply> all(supplies.begin(), supplies.end());
    if (options.tachometer) all.push_back(options.tachometer);
    std::vector<HeldPoints> held(all.size());
    for (HeldPoints& h : held) {
        h.times.reserve(2 * stretch_points);
        h.values.reserve(2 * stretch_points);
    }
    if (options.sigmas) held[0].sigmas.reserve(2 * stretch_points);
    HeldPoints& reference = held[0];
    while (reference.times.empty() && !reference.ended) {
        if (Status read = reference.read_more(all[0], &options.sigmas); !read) return read;
    }
    if (reference.times.size() < 2 && reference.ended)
        return Failure{"the record holds fewer than 2 points"};
    const double t_first = reference.times.front();
    // Decays not given are started, in the first window, as the refinement starts them.
    Carried carried;
    carried.starts = start.components;
    carried.source = start.source;
    // A series is built on its terms' frequencies: a band's empty start stands at the band's
    // centre until the band's best peak is found.
    if (options.refine.harmonics >= 2) {
        for (std::size_t k = 0; k < carried.starts.size() && k < start.bands.size(); ++k)
            if (!(carried.starts[k].amp > 0.0))
                carried.starts[k].omega = two_pi * start.bands[k].centre;
    }
    // A track is extrapolated over eight windows at most.
    carried.reach = 8.0 * std::max(options.step, options.window);
    SweepWork work;
    std::vector<ChannelPoints> points;
    points.reserve(all.size());
    TrackWindow window;
    for (int k = 0;; ++k) {
        window.index = k;
        const Result<double> from = window_start(held, all, options, carried, t_first, window);
        if (!from) return Failure{from.error()};
        if (!std::isfinite(*from)) return {};
        window.t_start = *from;
        window.t_end = window.t_start + options.window;
        window.t_mid = window.t_start + 0.5 * options.window;
        if (Status read = read_past(held, all, options.sigmas, window.t_end); !read) return read;
        const Result<bool> within = within_record(reference, t_first, window, options.window);
        if (!within) return Failure{within.error()};
        if (!*within) return {};
        points_in(held, window.t_start, window.t_end, points);
        carried.predict(window.t_mid);
        window.shaft =
            options.tachometer ? steer_by_shaft(points.back(), window, carried) : ShaftSpeed{};
        carried.choose_held(options.window);
        if (options.tachometer) points.pop_back();
        if (Status fitted = fit_window(points, reference.sigmas_in(window.t_start, window.t_end),
                                       start.bands, options, pool, carried, window, work);
            !fitted)
            return fitted;
        if (Status taken = sink(window); !taken) return taken;
        const double next = options.at_impulses ? window.t_start : t_first + (k + 1) * options.step;
        for (HeldPoints& h : held) h.drop_before(next);
    }
}

Status track(const PointSupply& supply, const TrackStart& start, const TrackOptions& options,
             WorkerPool& pool, const WindowSink& sink) {
    return track(std::span<const PointSupply>(&supply, 1), start, options, pool, sink);
}

PointSupply supply_of(std::span<const double> times, std::span<const double> values) {
    return [times, values, next = std::size_t{0}](std::vector<double>& t, std::vector<double>& y,
                                                  std::size_t most) mutable -> Result<std::size_t> {
        const std::size_t count = std::min(most, std::min(times.size(), values.size()) - next);
        t.insert(t.end(), times.begin() + static_cast<std::ptrdiff_t>(next),
                 times.begin() + static_cast<std::ptrdiff_t>(next + count));
        y.insert(y.end(), values.begin() + static_cast<std::ptrdiff_t>(next),
                 values.begin() + static_cast<std::ptrdiff_t>(next + count));
        next += count;
        return count;
    };
}

Status track(std::span<const double> times, std::span<const double> values, const TrackStart& start,
             const TrackOptions& options, WorkerPool& pool, const WindowSink& sink,
             std::span<const double> sigmas) {
    const PointCheck check = check_points(times.first(std::min(times.size(), values.size())),
                                          values.first(std::min(times.size(), values.size())));
    if (times.size() != values.size()) return Failure{"the times and the values differ in number"};
    if (check.first_not_finite > 0 || check.first_overflowing > 0)
        return Failure{value_text(check, times, values) + "; a fit needs finite times and values"};
    if (check.unordered > 0)
        return Failure{unordered_text(check, times) + "; sort the points by time"};
    const PointSupply supply = supply_of(times, values);
    if (sigmas.empty()) return track(supply, start, options, pool, sink);
    if (sigmas.size() != times.size())
        return Failure{"the standard deviations and the points differ in number"};
    TrackOptions weighted = options;
    std::size_t next_sigma = 0;
    weighted.sigmas = [&](std::vector<double>& out, std::size_t count) -> Status {
        out.insert(out.end(), sigmas.begin() + static_cast<std::ptrdiff_t>(next_sigma),
                   sigmas.begin() + static_cast<std::ptrdiff_t>(next_sigma + count));
        next_sigma += count;
        return {};
    };
    return track(supply, start, weighted, pool, sink);
}

}  // namespace wavetrak
