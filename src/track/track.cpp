#include "track/track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "formats/point_check.h"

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
    bool ended = false;
    double last_interval = 0.0;  // between the record's last two points, once it has ended

    bool read_more(const PointSupply& supply, std::string& error) {
        const long got = supply(times, values, stretch_points, error);
        if (got < 0) return false;
        if (got == 0) {
            ended = true;
            if (times.size() >= 2) last_interval = times.back() - times[times.size() - 2];
        }
        return true;
    }

    void drop_before(double t) {
        const auto first = std::lower_bound(times.begin(), times.end(), t) - times.begin();
        times.erase(times.begin(), times.begin() + first);
        values.erase(values.begin(), values.begin() + first);
    }
};

// A component's phase at t = 0 from its phase at `epoch`: amp sin(w (t - epoch) - phase) is
// amp sin(w t - (phase + w epoch)).
Component start_of(const RefinedComponent& c, double epoch) {
    if (!c.in_fit || !(c.amp > 0.0) || !std::isfinite(c.amp) || !std::isfinite(c.freq_hz))
        return {};
    const double omega = two_pi * c.freq_hz;
    return {c.amp, omega, std::fmod(c.phase + omega * epoch, two_pi)};
}

// The notes of a refinement say what it did with "the search's" components; a window's were
// another's.
void name_the_starts(const std::string& source, RefineResult& fit) {
    static const std::string search = "the search's";
    static const std::string restarted = "the search's amplitude is 0; started again at";
    for (RefinedComponent& c : fit.components) {
        for (std::string& note : c.notes) {
            if (source == "bands" && note.rfind(restarted, 0) == 0) {
                note = "started at its band's best peak," + note.substr(restarted.size());
            } else if (note.rfind(search, 0) == 0) {
                note = source + note.substr(search.size());
            }
        }
    }
}

// The window's refinement, from `starts`; the next window's starts from its answer.
bool fit_window(std::span<const double> times, std::span<const double> values,
                std::vector<Component>& starts, std::vector<double>& decays,
                std::span<const Band> bands, const std::string& source,
                const TrackOptions& options, WorkerPool& pool, TrackWindow& window,
                std::string& error) {
    RefineOptions settings = options.refine;
    if (!settings.has_epoch) {
        settings.has_epoch = true;
        settings.epoch = window.t_mid;
    }
    if (settings.decay) settings.start_decays = decays;
    const std::size_t parameters = starts.size() * (settings.decay ? 4 : 3) + 1 +
                                   static_cast<std::size_t>(std::max(settings.trend, 0));
    if (times.size() < parameters + spare_points) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%zu points in the window, too few for its %zu parameters", times.size(),
                      parameters);
        window.skipped = text;
        window.fit = RefineResult{};
        window.fit.components.resize(starts.size());
        return true;
    }
    if (!refine(times, values, starts, bands, settings, pool, window.fit, error)) return false;
    name_the_starts(source, window.fit);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const RefinedComponent& c = window.fit.components[k];
        starts[k] = start_of(c, window.fit.epoch);
        if (settings.decay && k < decays.size())
            decays[k] = std::isfinite(c.decay) ? std::max(c.decay, 0.0) : 0.0;
    }
    return true;
}

}  // namespace

bool track(const PointSupply& supply, const TrackStart& start, const TrackOptions& options,
           WorkerPool& pool, const WindowSink& sink, std::string& error) {
    if (!(options.window > 0.0) || !(options.step > 0.0) || !std::isfinite(options.window) ||
        !std::isfinite(options.step)) {
        error = "the window and the step must be positive";
        return false;
    }
    HeldPoints held;
    held.times.reserve(2 * stretch_points);
    held.values.reserve(2 * stretch_points);
    while (held.times.empty() && !held.ended) {
        if (!held.read_more(supply, error)) return false;
    }
    if (held.times.size() < 2 && held.ended) {
        error = "the record holds fewer than 2 points";
        return false;
    }
    const double t_first = held.times.front();
    std::vector<Component> starts = start.components;
    std::vector<double> decays = start.decays;
    decays.resize(starts.size(), 0.0);
    std::string source = start.source;
    TrackWindow window;
    for (int k = 0;; ++k) {
        window.index = k;
        window.t_start = t_first + k * options.step;
        window.t_end = window.t_start + options.window;
        window.t_mid = window.t_start + 0.5 * options.window;
        window.skipped.clear();
        while (!held.ended && held.times.back() < window.t_end) {
            if (!held.read_more(supply, error)) return false;
        }
        if (held.ended) {
            const double record_end = held.times.back() + held.last_interval;
            if (window.t_end > record_end + 1e-9 * options.window) {
                if (k > 0) return true;
                char text[200];
                std::snprintf(text, sizeof text,
                              "the record spans %.6g (to %.6g), less than one window of %.6g",
                              record_end - t_first, record_end, options.window);
                error = text;
                return false;
            }
        }
        const auto lo = std::lower_bound(held.times.begin(), held.times.end(), window.t_start) -
                        held.times.begin();
        const auto hi = std::lower_bound(held.times.begin(), held.times.end(), window.t_end) -
                        held.times.begin();
        const auto n = static_cast<std::size_t>(hi - lo);
        const std::span<const double> times(held.times.data() + lo, n);
        const std::span<const double> values(held.values.data() + lo, n);
        if (!fit_window(times, values, starts, decays, start.bands,
                        source, options, pool, window, error)) {
            return false;
        }
        if (!sink(window, error)) return false;
        source = "the previous window's";
        held.drop_before(t_first + (k + 1) * options.step);
    }
}

bool track(std::span<const double> times, std::span<const double> values, const TrackStart& start,
           const TrackOptions& options, WorkerPool& pool, const WindowSink& sink,
           std::string& error) {
    const PointCheck check = check_points(times.first(std::min(times.size(), values.size())),
                                          values.first(std::min(times.size(), values.size())));
    if (times.size() != values.size()) {
        error = "the times and the values differ in number";
        return false;
    }
    if (check.first_not_finite > 0 || check.first_overflowing > 0) {
        error = value_text(check, times, values) + "; a fit needs finite times and values";
        return false;
    }
    if (check.unordered > 0) {
        error = unordered_text(check, times) + "; sort the points by time";
        return false;
    }
    std::size_t next = 0;
    const PointSupply supply = [&](std::vector<double>& t, std::vector<double>& y,
                                   std::size_t most, std::string&) -> long {
        const std::size_t count = std::min(most, times.size() - next);
        t.insert(t.end(), times.begin() + static_cast<std::ptrdiff_t>(next),
                 times.begin() + static_cast<std::ptrdiff_t>(next + count));
        y.insert(y.end(), values.begin() + static_cast<std::ptrdiff_t>(next),
                 values.begin() + static_cast<std::ptrdiff_t>(next + count));
        next += count;
        return static_cast<long>(count);
    };
    return track(supply, start, options, pool, sink, error);
}

}  // namespace wavetrak
