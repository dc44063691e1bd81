// The Python module: a thin binding over the libraries the programs use. Arrays come in without
// a copy where they are already contiguous float64 and go out without one; the search, the
// refinement and the spectra run with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "formats/modes_csv.h"
#include "formats/point_check.h"
#include "formats/point_pairs.h"
#include "formats/point_stream.h"
#include "formats/record.h"
#include "formats/record_folder.h"
#include "formats/refined_csv.h"
#include "formats/run_files.h"
#include "formats/sigma_file.h"
#include "formats/track_csv.h"
#include "identify/adequacy.h"
#include "identify/ambient.h"
#include "identify/extract.h"
#include "identify/propose.h"
#include "pool/worker_pool.h"
#include "refine/channels_refine.h"
#include "refine/notes.h"
#include "refine/record_refine.h"
#include "refine/starts.h"
#include "run/fit_in_memory.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/false_alarm.h"
#include "spectrum/multiterm.h"
#include "track/track.h"

namespace py = pybind11;
using namespace wavetrak;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The span is a view into the numpy buffer, so the Array must outlive it; callers keep the Array
// as a parameter or a member for that reason. The Array type has pybind11 convert other dtypes and
// layouts to contiguous float64 before this is reached, which is what makes a bare pointer and a
// length enough. Only the number of dimensions is left to check, and `name` tells the user which
// argument was at fault.
std::span<const double> span_of(const Array& a, const char* name) {
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// A vector handed to numpy without a copy: the array owns it.
py::array_t<double> to_array(std::vector<double>&& values) {
    // Moving the vector to the heap keeps its buffer at the same address after this function
    // returns, so the pointer given to numpy stays good. The caller's vector must not be read
    // afterwards.
    auto* owned = new std::vector<double>(std::move(values));
    // The capsule is passed as the array's base object: numpy holds a reference to it and drops it
    // with the last array that uses the memory, and only then is the vector deleted. Without a
    // base, pybind11 would copy the data and the heap vector would have no owner.
    py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(static_cast<py::ssize_t>(owned->size()), owned->data(),
                               free_when_done);
}

// The one pool of the module, on every CPU this process may use, as the programs run.
WorkerPool& module_pool() {
    // Built at the first call and shared by later ones, so importing the module starts no threads.
    // That first call may come from a section with the GIL released; this is fine because C++
    // guards the initialisation of a local static against concurrent callers and nothing here
    // touches a Python object.
    static WorkerPool pool(default_thread_count());
    return pool;
}

// The programs' check of a record's points: at least 2, increasing times, finite, squarable.
void check_record(std::span<const double> t, std::span<const double> y) {
    // Lengths are compared first because the two spans are walked together from here on. For 3
    // times and 2 values the message ends in "(3 and 2)".
    if (t.size() != y.size()) {
        throw py::value_error("t and y differ in length (" + std::to_string(t.size()) + " and " +
                              std::to_string(y.size()) + ")");
    }
    // One pass collects the findings and the tests below report them in a fixed order: too few
    // points, then times out of order, then an unusable value. A record with several troubles
    // therefore shows one message at a time. Passing this check is what lets later code take the
    // first and last time of a record without asking whether it is empty.
    const PointCheck check = check_points(t, y);
    if (check.n_points < 2) throw py::value_error(too_few_points_text(check.n_points));
    if (check.unordered > 0) throw py::value_error(unordered_text(check, t));
    const std::string value = value_text(check, t, y);
    if (!value.empty()) throw py::value_error(value);
}

// dy as the programs take sigma.in: one positive, finite number a point.
std::vector<double> sigmas_of(const std::optional<Array>& dy, std::size_t n) {
    // An empty vector means that no deviations were given, and callers pass it on as it is. It
    // cannot be confused with a dy of no numbers, since each caller runs check_record first and so
    // has n of at least 2, for which an empty dy fails the length test below.
    if (!dy) return {};
    const std::span<const double> d = span_of(*dy, "dy");
    if (d.size() != n) {
        throw py::value_error("dy holds " + std::to_string(d.size()) + " numbers for " +
                              std::to_string(n) + " points: one standard deviation a point");
    }
    // The index doubles as the answer: a value below n is the place of the first bad deviation,
    // and n or more means none was found. The place is shown counted from 0, as Python indexes the
    // array the user passed.
    if (const std::size_t i = first_unusable_sigma(d); i < n) {
        throw py::value_error("dy[" + std::to_string(i) + "] is " + std::to_string(d[i]) +
                              ": each standard deviation must be a positive number");
    }
    return {d.begin(), d.end()};
}

// Keeps the bands in the order given. That order matters to callers: track_fit makes one start
// component for each band, so a band and its component are matched by place.
std::vector<Band> bands_of(const std::vector<std::pair<double, double>>& bands) {
    std::vector<Band> search_bands;
    search_bands.reserve(bands.size());
    for (auto [centre, half_width] : bands) search_bands.push_back({centre, half_width});
    return search_bands;
}

// The remedies the messages name, in the module's words.
Remedies python_remedies() {
    // The texts fill Remedies by position, so they must stay in the order of its members. They are
    // spelled as Python keywords and function names because they end up inside messages shown to a
    // Python user; track_options replaces the `track` text, as pointing to wavetrak.track is no
    // help to someone already calling it.
    return {"decay=True", "max_iterations", "follow it over time with wavetrak.track"};
}

// Gives the frequency twice: omega in radians per unit of time and freq_hz as omega / 2 pi, so an
// omega of 31.4159 shows as about 5. components_of reads omega back in preference, which lets the
// output of fit() go into refine() without the rounding of a trip through freq_hz.
py::dict component_dict(const Component& c) {
    py::dict d;
    d["amp"] = c.amp;
    d["freq_hz"] = c.omega / two_pi;
    d["omega"] = c.omega;
    d["phase"] = c.phase;
    return d;
}

// Components as fit() gives them (dicts with omega, or amp/freq_hz/phase, and where a decay to
// start from is known, decay), or rows of (amp, freq_hz, phase) or (amp, freq_hz, phase, decay).
std::vector<StartComponent> components_of(const py::handle& given) {
    // Accepts any Python iterable and keeps its order. Every step here handles Python objects, so
    // callers run it before they release the GIL. An item of the wrong type or a missing key
    // surfaces as the Python exception raised by the cast or the lookup.
    std::vector<StartComponent> components;
    for (const py::handle item : given) {
        StartComponent c;
        if (py::isinstance<py::dict>(item)) {
            const py::dict d = py::reinterpret_borrow<py::dict>(item);
            // omega wins where both keys are present. A user who edits freq_hz in a dict from
            // fit() must therefore change or remove omega as well, or the old frequency is used.
            // With neither key the lookup of freq_hz raises KeyError.
            c.omega = d.contains("omega") ? d["omega"].cast<double>()
                                          : two_pi * d["freq_hz"].cast<double>();
            c.amp = d["amp"].cast<double>();
            c.phase = d["phase"].cast<double>();
            // None counts as absent and leaves the default decay of StartComponent. read_record
            // writes None for a start without a finite decay, so its 'start' list can be passed
            // back in here unchanged.
            if (d.contains("decay") && !d["decay"].is_none()) c.decay = d["decay"].cast<double>();
        } else {
            // A row gives its frequency in Hz and is converted here: (2.0, 5.0, 0.1) becomes amp
            // 2.0, omega about 31.416 and phase 0.1, with the default decay. A fourth number sets
            // the decay; rows of other lengths are refused rather than cut or padded.
            const auto row = item.cast<std::vector<double>>();
            if (row.size() != 3 && row.size() != 4)
                throw py::value_error(
                    "a component is (amp, freq_hz, phase) or (amp, freq_hz, "
                    "phase, decay)");
            c.amp = row[0], c.omega = two_pi * row[1], c.phase = row[2];
            if (row.size() == 4) c.decay = row[3];
        }
        components.push_back(c);
    }
    return components;
}

// Runs the search on views of the caller's arrays and turns its outcome into a dict. A failure
// reported by fit_in_memory, message included, becomes ValueError.
py::dict fit(const Array& t_array, const Array& y_array,
             const std::vector<std::pair<double, double>>& bands, int trials) {
    const std::span<const double> t = span_of(t_array, "t"), y = span_of(y_array, "y");
    const std::vector<Band> search_bands = bands_of(bands);
    // Declared outside the block and given a failure to begin with, because the real value is
    // assigned while the GIL is released but has to be read after it is held again. Throwing
    // py::value_error and building dicts both belong after the closing brace, where the lock has
    // been taken back. The other long computations in this module follow the same pattern.
    Result<MemoryFit> fitted = Failure{};
    {
        py::gil_scoped_release unlocked;
        fitted = fit_in_memory(t, y, search_bands, trials, module_pool());
    }
    if (!fitted) throw py::value_error(fitted.error());
    // A non-const reference, so that the residual can be moved into its numpy array instead of
    // copied. The texts and components are separate members and stay readable after that move.
    MemoryFit& result = *fitted;
    py::list components;
    for (const Component& c : result.components) components.append(component_dict(c));
    py::dict out;
    out["components"] = components;
    out["residual"] = to_array(std::move(result.residual));
    out["b_out"] = result.components_text;
    out["transcript"] = result.transcript;
    out["diagnostics"] = result.diagnostics;
    return out;
}

// Used both for the components of a single fit and for those of each channel in a joint fit, so a
// key added here appears in refine() and in refine_channels().
py::dict refined_component_dict(const RefinedComponent& c) {
    py::dict d;
    d["amp"] = c.amp, d["amp_sd"] = c.amp_sd;
    d["freq_hz"] = c.freq_hz, d["freq_hz_sd"] = c.freq_hz_sd;
    d["phase"] = c.phase, d["phase_sd"] = c.phase_sd;
    d["snr"] = c.snr, d["noise_factor"] = c.noise_factor;
    d["decay"] = c.decay, d["decay_sd"] = c.decay_sd;
    d["zeta"] = c.zeta, d["zeta_sd"] = c.zeta_sd, d["q"] = c.q, d["q_sd"] = c.q_sd;
    d["freq_natural_hz"] = c.freq_natural_hz, d["freq_natural_hz_sd"] = c.freq_natural_hz_sd;
    d["fap"] = c.fap, d["adequacy"] = c.adequacy;
    // A harmonic number of 0 or less means the component belongs to no series and is shown as
    // None. The py::object wrappers give both branches of the conditional the same type, which C++
    // requires.
    d["harmonic"] = c.harmonic > 0 ? py::object(py::int_(c.harmonic)) : py::object(py::none());
    d["in_fit"] = c.in_fit;
    // Worked out by is_significant at the time of conversion, not read from a stored flag.
    // track_arrays asks the same function, so refine() and track() judge a component by one rule.
    d["significant"] = is_significant(c);
    d["notes"] = c.notes;
    return d;
}

// Everything that needs Python happens first: views, checks, deviations, start components and
// bands are turned into C++ values, then the fit runs without the GIL, then the result is turned
// back. A new argument that is a Python object has to be converted in the first part.
py::dict refine_fit(const Array& t_array, const Array& y_array, const py::object& components,
                    const std::optional<std::vector<std::pair<double, double>>>& bands, bool offset,
                    int trend, bool decay, std::optional<double> epoch, bool hold_frequencies,
                    double fap, int max_iterations, const std::optional<Array>& dy, int harmonics,
                    bool stiff) {
    const std::span<const double> t = span_of(t_array, "t"), y = span_of(y_array, "y");
    // Must come before sigmas_of, which compares dy with the number of points and relies on that
    // number being settled.
    check_record(t, y);
    const std::vector<double> sigmas = sigmas_of(dy, t.size());
    const std::vector<StartComponent> start = components_of(components);
    const std::vector<Band> band_list = bands ? bands_of(*bands) : std::vector<Band>{};
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // the conjunction is false and the negation throws. Testing `fap <= 0.0 || fap >= 1.0` would
    // let NaN through. The ends 0 and 1 are refused.
    if (!(fap > 0.0 && fap < 1.0))
        throw py::value_error("fap is a probability above 0 and below 1");
    RefineOptions options;
    options.remedies = python_remedies();
    options.fap_level = fap;
    if (max_iterations < 1) throw py::value_error("max_iterations is a whole number from 1 on");
    options.max_iterations = max_iterations;
    options.offset = offset;
    options.trend = trend;
    options.decay = decay;
    // The flag carries whether an epoch was given, since the number alone cannot: epoch=0.0 is a
    // valid request, and an absent epoch also stores 0.0.
    options.has_epoch = epoch.has_value();
    options.epoch = epoch.value_or(0.0);
    options.hold_frequencies = hold_frequencies;
    options.sigmas = sigmas;
    options.harmonics = harmonics;
    options.stiff = stiff;
    Result<RefineResult> fitted = Failure{};
    {
        // While the lock is released the fit reads numpy's memory directly, so other Python
        // threads must not write to t or y until it returns. Nothing inside this block may create,
        // copy or drop a Python object.
        py::gil_scoped_release unlocked;
        fitted = refine_and_judge(t, y, start, band_list, options, module_pool());
    }
    if (!fitted) throw py::value_error(fitted.error());
    const RefineResult& result = *fitted;
    py::list list;
    for (const RefinedComponent& c : result.components) list.append(refined_component_dict(c));
    py::dict out;
    out["components"] = list;
    // NaN marks an offset that was not part of the fit, so that it cannot be mistaken for an
    // offset fitted as 0.
    out["offset"] = result.has_offset ? result.offset : std::numeric_limits<double>::quiet_NaN();
    out["offset_sd"] =
        result.has_offset ? result.offset_sd : std::numeric_limits<double>::quiet_NaN();
    out["offset_noise_factor"] = result.offset_noise_factor;
    out["trend"] = result.trend;
    out["trend_sd"] = result.trend_sd;
    out["epoch"] = result.epoch;
    out["rms_before"] = result.rms_before;
    out["rms_after"] = result.rms_after;
    // The key exists only when dy was given, so callers should test for 'chi2' in the dict. The
    // four stiffness keys below depend on stiff=True in the same way.
    if (dy) out["chi2"] = result.chi2;
    if (stiff) {
        out["stiffness"] = result.stiffness;
        out["stiffness_sd"] = result.stiffness_sd;
        out["f0_hz"] = result.stiff_f0_hz;
        out["f0_hz_sd"] = result.stiff_f0_hz_sd;
    }
    out["iterations"] = result.iterations;
    out["converged"] = result.converged();
    out["stop_reason"] = std::string(stop_reason(result.stop));
    return out;
}

// The windows of a track as arrays: each window's times, and each component's numbers in a
// row per window (the columns of track.csv), its notes in lists.
py::dict track_arrays(const std::vector<TrackWindow>& windows, std::size_t n_components) {
    // The column count starts at the number of start components and grows to the widest window.
    // With orders=3 and one start component, windows of 3 terms give arrays of shape (n, 3). With
    // no windows at all it stays as passed and the arrays have shape (0, n_components).
    const std::size_t n = windows.size();
    // A series of orders gives its terms in place of the start's first.
    for (const TrackWindow& w : windows)
        n_components = std::max(n_components, w.fit.components.size());
    std::vector<double> t_start(n), t_end(n), t_mid(n), shaft(n), shaft_sd(n);
    // These names are tied by position to `values` in the inner loop: names[j] labels values[j]. A
    // new column needs an entry at the same place in both lists, or every later column would come
    // out under the wrong key.
    const char* names[] = {"freq",      "freq_sd",      "amp",      "amp_sd",      "phase",
                           "phase_sd",  "snr",          "fap",      "decay",       "decay_sd",
                           "freq_rate", "freq_rate_sd", "amp_rate", "amp_rate_sd", "adequacy"};
    std::vector<std::vector<double>> columns(std::size(names),
                                             std::vector<double>(n * n_components));
    py::array_t<bool> significant({n, n_components});
    // This accessor skips bounds checks, so w and k must stay inside the shape set on the line
    // above. The two loops below run to exactly those limits.
    auto flags = significant.mutable_unchecked<2>();
    py::list notes;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t w = 0; w < n; ++w) {
        const TrackWindow& window = windows[w];
        t_start[w] = window.t_start, t_end[w] = window.t_end, t_mid[w] = window.t_mid;
        shaft[w] = window.shaft.hz, shaft_sd[w] = window.shaft.hz_sd;
        py::list row_notes;
        for (std::size_t k = 0; k < n_components; ++k) {
            // A window may hold fewer components than the widest one. A default RefinedComponent
            // then fills the place so that the reads below stay in range; its numbers do not reach
            // the output, because `fitted` is false for it.
            const bool there = k < window.fit.components.size();
            const RefinedComponent c = there ? window.fit.components[k] : RefinedComponent{};
            // The rates are tested against their own length, as that list can be shorter than the
            // list of components, for instance when it is empty.
            const SweepRates r = k < window.rates.size() ? window.rates[k] : SweepRates{};
            // A cell counts as fitted only if the window has this component, the window was not
            // skipped and the component took part in the fit. Failing any of the three, its 15
            // numbers become NaN, even where the window still carries values for it.
            const bool fitted = there && window.skipped.empty() && c.in_fit;
            const double values[] = {c.freq_hz,  c.freq_hz_sd,  c.amp,       c.amp_sd,
                                     c.phase,    c.phase_sd,    c.snr,       c.fap,
                                     c.decay,    c.decay_sd,    r.freq_rate, r.freq_rate_sd,
                                     r.amp_rate, r.amp_rate_sd, c.adequacy};
            // Each column is a flat buffer in row order, with window w and component k at w *
            // n_components + k. With 3 components, window 2 and component 1 land at 2 * 3 + 1 = 7.
            // The reshape further down depends on this order.
            for (std::size_t j = 0; j < std::size(names); ++j)
                columns[j][w * n_components + k] = fitted ? values[j] : nan;
            // A bool has no NaN, so a component that was not fitted reads as False here; its NaN
            // numbers are what tell it apart from one that was fitted but is not significant.
            flags(w, k) = fitted && is_significant(c);
            // A skipped window gives each component a list holding the one text that says why, in
            // place of the component's own notes. The entry is a list in both cases, so readers
            // can loop over it without checking.
            row_notes.append(window.skipped.empty() ? py::cast(c.notes)
                                                    : py::cast(std::vector{window.skipped}));
        }
        notes.append(row_notes);
    }
    py::dict out;
    out["t_start"] = to_array(std::move(t_start));
    out["t_end"] = to_array(std::move(t_end));
    out["t_mid"] = to_array(std::move(t_mid));
    out["shaft"] = to_array(std::move(shaft));
    out["shaft_sd"] = to_array(std::move(shaft_sd));
    for (std::size_t j = 0; j < std::size(names); ++j) {
        // Turns the flat array into (windows, components). The data already lies in row order, so
        // numpy only needs a new shape over the same memory, which the capsule from to_array keeps
        // alive.
        out[names[j]] =
            to_array(std::move(columns[j]))
                .reshape({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n_components)});
    }
    out["significant"] = significant;
    out["notes"] = notes;
    return out;
}

// Every window of the track `run` makes with the sink it is given, the interpreter's lock let
// go meanwhile; a failure as ValueError.
template <typename Run>
std::vector<TrackWindow> windows_of(const Run& run) {
    // Rows end up in the order in which the sink is called, and track_arrays keeps that order. If
    // the run fails partway, the windows gathered so far are discarded and the caller sees only
    // the exception.
    std::vector<TrackWindow> windows;
    Status tracked;
    {
        py::gil_scoped_release unlocked;
        // Called with the GIL released, so it handles only C++ data. It stores a copy of the
        // window because the reference it is given is only known to be good during the call.
        const WindowSink keep = [&](const TrackWindow& w) -> Status {
            windows.push_back(w);
            return {};
        };
        // The status is kept in a variable outside the block and tested after it, since throwing a
        // Python exception requires the lock that the end of the block takes back.
        tracked = run(keep);
    }
    if (!tracked) throw py::value_error(tracked.error());
    return windows;
}

// The track's settings as the keywords give them.
struct TrackKeywords {
    // track_fit and track_record fill this struct by position, so the order of members is part of
    // its use. decay, sweep and at_impulses are adjacent and all bool: swapping two of them here
    // would still compile and would silently exchange the settings.
    double window = 0.0;
    std::optional<double> step;
    int trend = 0;
    bool decay = false, sweep = false, at_impulses = false;
    int orders = 0;
    std::optional<double> epoch;
    double fap = 0.01;
    int max_iterations = 200;
};

// Checks the keywords that both track() and track_record() take, then maps them to the library's
// options, so a rule added here holds for both. The combinations refused are orders with decay and
// a sweep with an epoch.
TrackOptions track_options(const TrackKeywords& k) {
    if (!(k.fap > 0.0 && k.fap < 1.0))
        throw py::value_error("fap is a probability above 0 and below 1");
    if (k.max_iterations < 1) throw py::value_error("max_iterations is a whole number from 1 on");
    // 0 turns the series off and 2 is the smallest series, a line and one multiple of it. 1 and
    // negative numbers are refused instead of being read as "none".
    if (k.orders != 0 && (k.orders < 2 || k.orders > max_harmonics))
        throw py::value_error("orders is 0 (none) or 2 to " + std::to_string(max_harmonics));
    if (k.orders != 0 && k.decay)
        throw py::value_error("orders are steady lines: not with decay=True");
    if (k.sweep && k.epoch)
        throw py::value_error("a sweep gives its phases at each window's middle: no epoch");
    TrackOptions options;
    options.refine.remedies = python_remedies();
    // Overrides the text set by python_remedies, so a message about a drifting line names the
    // sweep keyword of the call the user is already making.
    options.refine.remedies.track = "fit its sweep within each window with sweep=True";
    options.window = k.window;
    // With window=4.0 and no step this gives 2.0, half the window. The default depends on the
    // window, so it is worked out here and the binding shows None.
    options.step = k.step.value_or(0.5 * k.window);
    options.refine.fap_level = k.fap;
    options.refine.max_iterations = k.max_iterations;
    options.refine.trend = k.trend;
    options.refine.decay = k.decay;
    options.refine.has_epoch = k.epoch.has_value();
    options.refine.epoch = k.epoch.value_or(0.0);
    // The tied orders of a track use the same option as the harmonics of a single refinement,
    // which is why max_harmonics is also the limit for `orders`.
    options.refine.harmonics = k.orders;
    options.sweep = k.sweep;
    options.at_impulses = k.at_impulses;
    return options;
}

// Accepts either start components or bands to find them in, and needs at least one of the two.
// When both are given, the components are the start and the bands are passed along with them.
py::dict track_fit(const Array& t_array, const Array& y_array, const py::object& components,
                   double window, std::optional<double> step,
                   const std::optional<std::vector<std::pair<double, double>>>& bands, int trend,
                   bool decay, std::optional<double> epoch, double fap, int max_iterations,
                   const std::optional<Array>& dy, bool sweep, int orders,
                   const std::optional<std::pair<Array, Array>>& tachometer, bool at_impulses) {
    const std::span<const double> t = span_of(t_array, "t"), y = span_of(y_array, "y");
    check_record(t, y);
    const std::vector<double> sigmas = sigmas_of(dy, t.size());
    TrackStart start;
    start.bands = bands ? bands_of(*bands) : std::vector<Band>{};
    if (components.is_none()) {
        if (start.bands.empty())
            throw py::value_error("give the components to start from, or bands to find them in");
        // One default component for each band, so that the two lists match by place. Their count
        // also reaches track_arrays as the smallest number of columns, which keeps the shape right
        // when a track yields no windows.
        start.components.assign(start.bands.size(), StartComponent{});
        start.source = "bands";
    } else {
        start.components = components_of(components);
        start.source = "the start's";
    }
    TrackOptions options = track_options(
        {window, step, trend, decay, sweep, at_impulses, orders, epoch, fap, max_iterations});
    // Declared outside the `if` below because the supply made from these views is used later,
    // while the track runs. The arrays behind them belong to the `tachometer` argument, which
    // lasts for the whole call.
    std::span<const double> tach_t, tach_y;
    if (tachometer) {
        tach_t = span_of(tachometer->first, "tachometer's t");
        tach_y = span_of(tachometer->second, "tachometer's y");
        // The tachometer's record has to pass the same check as the main one, on its own points;
        // its length need not match that of t.
        check_record(tach_t, tach_y);
    }
    if (tachometer) options.tachometer = supply_of(tach_t, tach_y);
    // Capturing by reference is sound because windows_of calls this function before it returns.
    // The lambda itself runs without the GIL, so it may use only the C++ values prepared above and
    // not `components`, `bands` or `dy`.
    const std::vector<TrackWindow> windows = windows_of([&](const WindowSink& keep) {
        return track(t, y, start, options, module_pool(), keep, sigmas);
    });
    return track_arrays(windows, start.components.size());
}

// The track of a record folder's b.in, read a stretch at a time (of any length): from each band
// of its wavetrak.in at the band's best peak in the first window, or from `components`; with a
// tachometer's folder (`reference`), its b.in read alongside.
py::dict track_record(const std::string& dir_name, double window, std::optional<double> step,
                      const py::object& components, int trend, bool decay, double fap,
                      int max_iterations, bool sweep, int orders,
                      const std::optional<std::string>& reference, bool at_impulses) {
    const std::filesystem::path dir(dir_name);
    RunFiles files("wavetrak");
    // The steps are chained through `read`: each runs only while the status is good, so the
    // exception carries the first failure. wavetrak.in is opened only when its bands are needed as
    // the start; given `components`, the folder may do without it.
    Status read = check_directory(dir);
    if (read && components.is_none()) read = read_parameter_file(files, dir, Need::required);
    if (!read) throw py::value_error(read.error());
    TrackStart start;
    if (components.is_none()) {
        start.bands = files.parameters.bands;
        start.components.assign(start.bands.size(), StartComponent{});
        start.source = "bands";
    } else {
        start.components = components_of(components);
        start.source = "the start's";
    }
    // This entry point takes no epoch keyword, hence the nullopt in its place; the position must
    // be filled because the struct is initialised in order.
    TrackOptions options = track_options({window, step, trend, decay, sweep, at_impulses, orders,
                                          std::nullopt, fap, max_iterations});
    // Both streams are declared ahead of the lambdas that capture them by reference and must stay
    // in scope until windows_of returns. `tach` stays unopened when there is no reference folder,
    // and then no supply is made from it.
    PointStream stream, tach;
    if (Status opened = stream.open(dir / "b.in"); !opened) throw py::value_error(opened.error());
    if (reference) {
        if (Status opened = tach.open(std::filesystem::path(*reference) / "b.in"); !opened)
            throw py::value_error(opened.error());
        options.tachometer = [&tach](std::vector<double>& t, std::vector<double>& y,
                                     std::size_t most) { return tach.read(t, y, most); };
    }
    // Hands the record to the tracker in pieces of at most `most` points, so the whole of b.in is
    // not loaded here first. A failed read travels back as the supply's result and ends up as the
    // ValueError thrown by windows_of.
    const PointSupply supply = [&stream](std::vector<double>& t, std::vector<double>& y,
                                         std::size_t most) { return stream.read(t, y, most); };
    const std::vector<TrackWindow> windows = windows_of(
        [&](const WindowSink& keep) { return track(supply, start, options, module_pool(), keep); });
    return track_arrays(windows, start.components.size());
}

// The channels' points: Y of shape (channels, points) on the times t, or a list of (t, y) pairs
// (t then None), each checked as a record.
struct ChannelArrays {
    // These arrays own the memory that `points` views, so the struct must live until the fit is
    // over. The spans point into numpy's buffers and not into these vectors, so growing the
    // vectors does not invalidate them.
    std::vector<Array> times, values;
    std::vector<ChannelPoints> points;
};
// Fills `out` in two passes: the first brings both input forms to one pair of arrays for each
// channel, the second checks them and makes the views. Code after the first pass need not know
// which form was given.
void channel_arrays(const py::object& t, const py::object& y, ChannelArrays& out) {
    if (t.is_none()) {
        for (const py::handle pair : y) {
            const auto tuple = pair.cast<py::sequence>();
            if (tuple.size() != 2) throw py::value_error("each channel is a pair (t, y)");
            out.times.push_back(tuple[0].cast<Array>());
            out.values.push_back(tuple[1].cast<Array>());
        }
    } else {
        const Array times = t.cast<Array>();
        const Array matrix = y.cast<Array>();
        if (matrix.ndim() != 2)
            throw py::value_error(
                "Y must be of shape (channels, points), or give a list of "
                "(t, y) pairs with t=None");
        for (py::ssize_t c = 0; c < matrix.shape(0); ++c) {
            // The same array object is stored for every channel, which adds a reference and not a
            // copy of the times.
            out.times.push_back(times);
            // Indexing the matrix gives a numpy view of row c, which is contiguous because the
            // matrix was brought to row order. The view holds a reference to the matrix, so the
            // memory outlives the local variable `matrix`.
            out.values.push_back(Array(matrix[py::int_(c)]));
        }
    }
    for (std::size_t c = 0; c < out.times.size(); ++c) {
        const std::span<const double> tc = span_of(out.times[c], "t"),
                                      yc = span_of(out.values[c], "y");
        try {
            // The message is thrown again with the channel's place in front, counted from 1: the
            // second channel has c = 1 and reads "channel 2: ...". Without this the user could not
            // tell which of many records was refused.
            check_record(tc, yc);
        } catch (const py::value_error& e) {
            throw py::value_error("channel " + std::to_string(c + 1) + ": " + e.what());
        }
        out.points.push_back({tc, yc});
    }
    // The result is a channel's place counted from 1, with 0 for "none", hence the `off - 1` when
    // indexing. Calling front() and back() below is allowed because each channel has passed
    // check_record and so holds at least 2 points.
    if (const std::size_t off = channel_off_the_clock(out.points); off > 0) {
        const std::span<const double> ref = out.points[0].times, tc = out.points[off - 1].times;
        char text[400];
        std::snprintf(text, sizeof text,
                      "channel %zu: its times run from %.8g to %.8g, those of channel 1 from %.8g "
                      "to %.8g: the channels of one test share a clock; give every channel's "
                      "times in the same unit and from the same start",
                      off, tc.front(), tc.back(), ref.front(), ref.back());
        throw py::value_error(text);
    }
}

// One channel's part in a mode. The phase and its deviation become None together when the phase is
// not determined, so a user cannot take a meaningless angle for a measured one; the amplitude and
// ratio are still given.
py::dict shape_dict(const ShapeEntry& e) {
    py::dict d;
    d["amp"] = e.amp, d["amp_sd"] = e.amp_sd;
    d["ratio"] = e.ratio, d["ratio_sd"] = e.ratio_sd;
    d["phase"] = e.phase_determined ? py::object(py::float_(e.phase)) : py::object(py::none());
    d["phase_sd"] =
        e.phase_determined ? py::object(py::float_(e.phase_sd)) : py::object(py::none());
    d["fap"] = e.fap;
    d["significant"] = e.significant;
    d["adequacy"] = e.adequacy;
    return d;
}

// Shared by refine_channels() and ambient(), which therefore describe a mode with the same keys.
// 'shape' keeps the order of m.shape, so its entries are matched to channels by place.
py::dict mode_dict(const SharedMode& m) {
    py::dict d;
    d["freq_hz"] = m.freq_hz, d["freq_hz_sd"] = m.freq_hz_sd;
    d["decay"] = m.decay, d["decay_sd"] = m.decay_sd;
    d["zeta"] = m.zeta, d["zeta_sd"] = m.zeta_sd, d["q"] = m.q, d["q_sd"] = m.q_sd;
    d["freq_natural_hz"] = m.freq_natural_hz, d["freq_natural_hz_sd"] = m.freq_natural_hz_sd;
    d["fap"] = m.fap;
    d["significant"] = m.significant;
    d["notes"] = m.notes;
    py::list shape;
    for (const ShapeEntry& e : m.shape) shape.append(shape_dict(e));
    d["shape"] = shape;
    return d;
}

// A shorter form of what refine() returns. The epoch, the iterations and the reason for stopping
// are left out because refine_channels_fit gives them once for the joint fit.
py::dict channel_dict(const RefineResult& r) {
    py::list list;
    for (const RefinedComponent& c : r.components) list.append(refined_component_dict(c));
    py::dict channel;
    channel["components"] = list;
    channel["offset"] = r.has_offset ? r.offset : std::numeric_limits<double>::quiet_NaN();
    channel["offset_sd"] = r.has_offset ? r.offset_sd : std::numeric_limits<double>::quiet_NaN();
    channel["trend"] = r.trend;
    channel["trend_sd"] = r.trend_sd;
    channel["rms_after"] = r.rms_after;
    return channel;
}

py::dict refine_channels_fit(const py::object& t, const py::object& y, const py::object& components,
                             const std::optional<std::vector<std::pair<double, double>>>& bands,
                             bool offset, int trend, bool decay, std::optional<double> epoch,
                             bool hold_frequencies, double fap, int max_iterations) {
    // Has to stay in scope through the fit and the judging, as both read the channels through
    // views into the arrays it owns.
    ChannelArrays arrays;
    channel_arrays(t, y, arrays);
    const std::vector<StartComponent> start = components_of(components);
    const std::vector<Band> band_list = bands ? bands_of(*bands) : std::vector<Band>{};
    if (!(fap > 0.0 && fap < 1.0))
        throw py::value_error("fap is a probability above 0 and below 1");
    RefineOptions options;
    options.remedies = python_remedies();
    options.fap_level = fap;
    if (max_iterations < 1) throw py::value_error("max_iterations is a whole number from 1 on");
    options.max_iterations = max_iterations;
    options.offset = offset;
    options.trend = trend;
    options.decay = decay;
    options.has_epoch = epoch.has_value();
    options.epoch = epoch.value_or(0.0);
    options.hold_frequencies = hold_frequencies;
    Result<ChannelsResult> fitted = Failure{};
    {
        py::gil_scoped_release unlocked;
        fitted = refine_channels(arrays.points, start, band_list, options, module_pool());
        // Judging works on a fitted result, so it is skipped after a failure: dereferencing
        // `fitted` is only allowed when it holds a value. It needs the same points and options as
        // the fit and also runs without the GIL.
        if (fitted) judge_channels(*fitted, arrays.points, options, module_pool());
    }
    if (!fitted) throw py::value_error(fitted.error());
    const ChannelsResult& result = *fitted;
    py::list modes, channels;
    for (const SharedMode& m : result.modes.modes) modes.append(mode_dict(m));
    for (const RefineResult& r : result.channels) channels.append(channel_dict(r));
    const auto k = static_cast<py::ssize_t>(result.modes.modes.size());
    py::array_t<double> mac({k, k});
    // The matrix is stored flat and copied in row order, so it must hold exactly k * k numbers: 2
    // modes need 4. More would write past the end of the new array. With no modes, k is 0 and
    // nothing is copied.
    std::copy(result.modes.mac.begin(), result.modes.mac.end(), mac.mutable_data());
    py::dict out;
    out["modes"] = modes;
    out["mac"] = mac;
    out["channels"] = channels;
    py::list delays;
    for (const ChannelDelay& d : result.delays) {
        py::dict delay;
        delay["seconds"] = d.seconds, delay["seconds_sd"] = d.seconds_sd;
        delay["modes"] = d.modes, delay["apparent"] = d.apparent;
        delays.append(delay);
    }
    out["delays"] = delays;
    out["epoch"] = result.modes.epoch;
    out["iterations"] = result.iterations;
    out["converged"] = result.converged();
    out["stop_reason"] = std::string(stop_reason(result.stop));
    return out;
}

// Takes evenly sampled channels, so there is a single step dt and no array of times. That is why
// the input is checked here piece by piece and not through check_record, which wants times.
py::dict ambient(const Array& y, double dt, std::optional<double> max_frequency,
                 const std::optional<std::vector<int>>& references, double fap, int segments,
                 int max_order) {
    if (y.ndim() != 2) throw py::value_error("Y must be of shape (channels, points)");
    // The negated comparison refuses zero, negative steps and NaN; infinity is above 0 and needs
    // the separate test.
    if (!(dt > 0.0) || !std::isfinite(dt)) throw py::value_error("dt is a step above 0");
    if (!(fap > 0.0 && fap < 1.0))
        throw py::value_error("fap is a probability above 0 and below 1");
    if (segments < 4) throw py::value_error("segments is a whole number from 4 on");
    if (max_order < 2) throw py::value_error("max_order is a whole number from 2 on");
    AmbientOptions options;
    options.max_frequency = max_frequency.value_or(0.0);
    // An absent limit is passed on as 0.0, so a 0 given by the user would look the same as no
    // limit. Refusing it here keeps the two apart, and the negated form refuses NaN as well.
    if (max_frequency && !(*max_frequency > 0.0))
        throw py::value_error("max_frequency is a frequency above 0");
    const auto n_channels = static_cast<std::size_t>(y.shape(0));
    const auto n = static_cast<std::size_t>(y.shape(1));
    // Users count channels from 1 and the library from 0: reference 3 is stored as 2, and 0 is
    // refused before the subtraction could wrap around. Without the argument the list stays empty.
    for (int k : references.value_or(std::vector<int>{})) {
        if (k < 1 || static_cast<std::size_t>(k) > n_channels)
            throw py::value_error("references are channels' places from 1 to " +
                                  std::to_string(n_channels));
        options.references.push_back(static_cast<std::size_t>(k - 1));
    }
    options.fap_level = fap;
    options.segments = segments;
    options.max_order = max_order;
    std::vector<std::span<const double>> channels;
    for (std::size_t c = 0; c < n_channels; ++c) {
        // Rows lie one after another in memory because the Array type enforces row order, so
        // channel c starts at c * n. With 1000 points the second channel (c = 1) starts at offset
        // 1000. The views are valid as long as `y` is, which covers the whole call.
        channels.emplace_back(y.data() + c * n, n);
        for (double v : channels.back()) {
            if (!std::isfinite(v))
                throw py::value_error("channel " + std::to_string(c + 1) +
                                      ": a value is not finite");
        }
    }
    Result<AmbientResult> found = Failure{};
    {
        py::gil_scoped_release unlocked;
        found = ambient_modes(channels, dt, options, module_pool());
    }
    if (!found) throw py::value_error(found.error());
    // Non-const so that the two spectrum vectors can be moved out below instead of copied.
    AmbientResult& result = *found;
    py::list modes;
    for (const SharedMode& m : result.modes.modes) modes.append(mode_dict(m));
    const auto k = static_cast<py::ssize_t>(result.modes.modes.size());
    py::array_t<double> mac({k, k});
    std::copy(result.modes.mac.begin(), result.modes.mac.end(), mac.mutable_data());
    py::dict diagram;
    // The flags are gathered as 1.0 and 0.0 so they can go through to_array like the other
    // columns, and numpy then converts them to bool. The four vectors grow together, one entry for
    // each pole, so row i of each describes the same pole.
    std::vector<double> order, hz, decay, stable;
    for (const OrderPole& p : result.diagram) {
        order.push_back(p.order), hz.push_back(p.pole.hz), decay.push_back(p.pole.decay);
        stable.push_back(p.stable ? 1.0 : 0.0);
    }
    diagram["order"] = to_array(std::move(order));
    diagram["freq_hz"] = to_array(std::move(hz));
    diagram["decay"] = to_array(std::move(decay));
    diagram["stable"] = to_array(std::move(stable)).attr("astype")("bool");
    py::list left_out;
    for (const DroppedPole& p : result.left_out)
        left_out.append(py::make_tuple(p.pole.hz, p.pole.decay, p.reason));
    py::dict out;
    out["modes"] = modes;
    out["mac"] = mac;
    out["diagram"] = diagram;
    out["spectrum"] = py::make_tuple(to_array(std::move(result.spectrum_hz)),
                                     to_array(std::move(result.spectrum)));
    out["left_out"] = left_out;
    out["step"] = result.step;
    out["lags"] = result.lags;
    out["segments"] = result.segments;
    return out;
}

// Has two results under one name: amplitudes from amplitude_spectrum, or, when nterms or dy is
// given, shares of the variance from multiterm_spectrum. `exact` is read only on the amplitude
// path.
py::tuple spectrum(const Array& t_array, const Array& y_array, std::optional<double> max_frequency,
                   bool exact, std::optional<int> nterms, const std::optional<Array>& dy) {
    const std::span<const double> t = span_of(t_array, "t"), y = span_of(y_array, "y");
    check_record(t, y);
    std::vector<double> weights = sigmas_of(dy, t.size());
    // Turns deviations into weights in place: 0.5 becomes 4 and 2.0 becomes 0.25. The division is
    // by a nonzero number since sigmas_of accepts only positive deviations. Without dy the vector
    // is empty and stays so.
    for (double& w : weights) w = 1.0 / (w * w);
    // Weights are taken only by the multiterm spectrum, so dy alone selects it with a single term.
    // A caller who adds dy thus gets power in place of amplitude.
    if (dy && !nterms) nterms = 1;
    if (nterms) {
        if (*nterms < 1 || *nterms > max_terms)
            throw py::value_error("nterms is a whole number from 1 to " +
                                  std::to_string(max_terms));
        MultitermSpectrum m;
        {
            py::gil_scoped_release unlocked;
            // An absent max_frequency is passed as 0.0. The 10 sets the grid of 1/(10 T): for a
            // record 20 s long the frequencies are 0.005 Hz apart.
            m = multiterm_spectrum(t, y, weights, *nterms, max_frequency.value_or(0.0), 10,
                                   module_pool());
        }
        std::vector<double> frequencies(m.power.size());
        // The result stores only the power; the frequency of each entry is worked out from its
        // index. Sizing this vector by the power keeps the two returned arrays equal in length.
        for (std::size_t j = 0; j < frequencies.size(); ++j) frequencies[j] = m.frequency(j);
        return py::make_tuple(to_array(std::move(frequencies)), to_array(std::move(m.power)));
    }
    Spectrum s;
    {
        py::gil_scoped_release unlocked;
        s = amplitude_spectrum(t, y, max_frequency.value_or(0.0), 10, module_pool(), exact);
    }
    std::vector<double> frequencies(s.amplitude.size());
    for (std::size_t j = 0; j < frequencies.size(); ++j) frequencies[j] = s.frequency(j);
    return py::make_tuple(to_array(std::move(frequencies)), to_array(std::move(s.amplitude)));
}

py::list propose(const Array& t_array, const Array& y_array, const py::object& k,
                 double min_frequency, std::optional<double> max_frequency, bool decay, int trend,
                 double fap, int max_iterations, const std::optional<Array>& dy) {
    const std::span<const double> t = span_of(t_array, "t"), y = span_of(y_array, "y");
    check_record(t, y);
    const std::vector<double> sigmas = sigmas_of(dy, t.size());
    ExtractOptions options;
    options.remedies = python_remedies();
    options.sigmas = sigmas;
    // `k` arrives as a plain object because it may be a number or the word 'auto'. With 'auto' the
    // count becomes max_cases, an upper limit on the lines extracted and not a number to be
    // reached.
    if (py::isinstance<py::str>(k)) {
        if (k.cast<std::string>() != "auto")
            throw py::value_error("k is a count of peaks or 'auto'");
        options.automatic = true;
        options.count = max_cases;
    } else {
        options.count = k.cast<int>();
        if (options.count < 1 || options.count > max_cases) {
            throw py::value_error("k takes a whole number of peaks from 1 to " +
                                  std::to_string(max_cases) + ", or 'auto'");
        }
    }
    // An absent upper limit becomes 0.0, as in the calls to the spectra. The lower limit defaults
    // to 0.0 in the binding.
    options.range = {min_frequency, max_frequency.value_or(0.0)};
    if (trend < 0 || trend > 5) throw py::value_error("trend is a degree from 0 to 5");
    if (!(fap > 0.0 && fap < 1.0))
        throw py::value_error("fap is a probability above 0 and below 1");
    options.decay = decay;
    options.trend = trend;
    options.fap_level = fap;
    if (max_iterations < 1) throw py::value_error("max_iterations is a whole number from 1 on");
    options.max_iterations = max_iterations;
    Result<Proposal> proposed = Failure{};
    {
        py::gil_scoped_release unlocked;
        proposed = propose_lines(t, y, options, module_pool());
    }
    if (!proposed) throw py::value_error(proposed.error());
    const Proposal& proposal = *proposed;
    // Where the lines do not hold, or their last fit did not converge, a warning as the
    // programs' word on standard error (less the pencil's summary of how and the share the
    // lines explain).
    const std::vector<std::string> said = proposal_lines_to_say(proposal, python_remedies());
    // Counts the leading lines that are information and not warnings: one if there is a summary,
    // one more if the explained share is a number. With both, first is 2 and warnings start at
    // said[2]; with neither it is 0. This relies on proposal_lines_to_say putting those lines
    // first, so a change to its order must be matched here.
    const std::size_t first =
        (proposal_summary(proposal).empty() ? 0 : 1) + (std::isnan(proposal.explained) ? 0 : 1);
    for (std::size_t i = first; i < said.size(); ++i) {
        // A non-zero return means the user's warning filter has turned the warning into an
        // exception, which Python has already set. error_already_set passes that exception on;
        // carrying on would run Python calls with an error pending.
        if (PyErr_WarnEx(PyExc_UserWarning, said[i].c_str(), 1) != 0) throw py::error_already_set();
    }
    py::list out;
    for (const ExtractedLine& b : proposal.lines) {
        py::dict d;
        d["centre"] = b.band.centre, d["half_width"] = b.band.half_width;
        d["amplitude"] = b.amplitude, d["snr"] = b.snr, d["fap"] = b.fap, d["phase"] = b.phase;
        // The key is present only when damped modes were asked for.
        if (decay) d["decay"] = b.decay;
        out.append(d);
    }
    return out;
}

// Needs the times but no values: the data enter only through the share z, while the sampling
// enters through effective_width and the number of points.
double false_alarm(double z, const Array& t_array, double f_low, double f_high,
                   int null_parameters) {
    const std::span<const double> t = span_of(t_array, "t");
    return false_alarm_of_share(z, effective_width(t, f_low, f_high), static_cast<int>(t.size()),
                                null_parameters);
}

// Every point of dir/b.in, however many, read a stretch at a time.
void read_whole(const std::filesystem::path& dir, std::vector<double>& times,
                std::vector<double>& values) {
    PointStream stream;
    Status opened = stream.open(dir / "b.in");
    if (!opened) throw py::value_error(opened.error());
    for (;;) {
        // 65536 points at a time. read() appends to both vectors, so earlier stretches stay in
        // place and the loop needs no index of its own; a result of 0 points marks the end of the
        // file.
        const std::size_t stretch = std::size_t{1} << 16;
        times.reserve(times.size() + stretch);
        values.reserve(values.size() + stretch);
        const Result<std::size_t> got = stream.read(times, values, stretch);
        if (!got) throw py::value_error(got.error());
        if (*got == 0) break;
    }
    // Tested after the end is reached, since the total is not known before. An empty b.in leaves
    // the loop on its first read and is reported here.
    if (times.size() < 2) throw py::value_error((dir / "b.in").string() + ": fewer than 2 points");
}

py::dict read_record(const std::string& dir_name, bool whole) {
    const std::filesystem::path dir(dir_name);
    RunFiles files("wavetrak");
    Status read = check_directory(dir);
    std::vector<double> all_times, all_values;
    // Two ways to the same points: read_whole throws its own exceptions, while read_signal_file
    // returns a status that joins the chain. Either way the parameter and component files are read
    // only if the steps before went well, so the first failure is the one reported.
    if (read && whole) read_whole(dir, all_times, all_values);
    if (read && !whole) read = read_signal_file(files, dir);
    if (read) read = read_parameter_file(files, dir, Need::optional);
    if (read) read = read_component_file(files, dir, Need::optional);
    if (!read) throw py::value_error(read.error());
    // From here on the code does not care which reader was used. Both sources are local variables
    // that last to the end of the function, so these views stay good for better_start below.
    const std::span<const double> times =
        whole ? std::span<const double>(all_times) : files.times();
    const std::span<const double> values =
        whole ? std::span<const double>(all_values) : files.values();
    py::dict out;
    // A copy is made on purpose: the numpy array owns its memory, whereas the views belong to
    // locals that end with this call and are still needed further down.
    out["t"] = to_array({times.begin(), times.end()});
    out["y"] = to_array({values.begin(), values.end()});
    out["trials"] = files.parameters.n_trials;
    py::list bands;
    for (const Band& band : files.parameters.bands) {
        bands.append(py::make_tuple(band.centre, band.half_width));
    }
    out["bands"] = bands;
    py::list components;
    for (const Component& c : files.components()) components.append(component_dict(c));
    out["components"] = components;
    // The start b_wavetrak-refine takes: each component from the proposal beside wavetrak.in
    // (where it was made from these files) or from b.out, whichever fits better.
    std::vector<StartComponent> start = search_start(files.components());
    std::vector<char> from_proposal(start.size(), 0);
    // A proposal replaces the start only if it could be read, exists and has as many components as
    // b.out, as the two are compared place by place. If any of this fails, the start stays that of
    // b.out and no error is raised.
    if (const Result<std::optional<RefinedModel>> proposal = read_proposal_of(dir);
        proposal && *proposal && (*proposal)->components.size() == start.size() && !start.empty()) {
        start = better_start(times, values, files.components(), **proposal, from_proposal);
    }
    py::list starts;
    for (std::size_t k = 0; k < start.size(); ++k) {
        py::dict d = component_dict(start[k]);
        // A decay that is not finite means none is known and is shown as None, the form
        // components_of understands.
        d["decay"] = std::isfinite(start[k].decay) ? py::object(py::float_(start[k].decay))
                                                   : py::object(py::none());
        d["from_proposal"] = from_proposal[k] != 0;
        starts.append(d);
    }
    out["start"] = starts;
    // The number of points actually read is passed along, so with whole=False it is the shortened
    // record that sigma.in is matched against. An empty result means there are no deviations and
    // becomes None.
    Result<std::vector<double>> sigmas = read_sigma_file_of(dir, times.size());
    if (!sigmas) throw py::value_error(sigmas.error());
    out["dy"] = sigmas->empty() ? py::object(py::none()) : py::object(to_array(*std::move(sigmas)));
    return out;
}

py::tuple read_pairs(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // errno is read at once, before another library call can change it.
    if (file == nullptr) throw py::value_error(path + ": " + std::strerror(errno));
    PointTable points;
    // What the reader has to say goes to standard error and is not raised as an exception; after a
    // successful open the function returns the points that the table holds.
    read_point_pairs(file, path.c_str(), Diagnostics{stderr, "wavetrak"}, points);
    std::fclose(file);
    // Copied into new vectors because the table is a local and its memory goes away on return.
    return py::make_tuple(to_array({points.times().begin(), points.times().end()}),
                          to_array({points.values().begin(), points.values().end()}));
}

// A dict of the names and values given.
py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> items) {
    // Each value already is a py::object, so storing it only adds a reference. If a name were
    // given twice, the later value would win.
    py::dict d;
    for (const auto& [name, value] : items) d[name] = value;
    return d;
}

py::dict read_refined(const std::string& dir) {
    const Result<RefinedModel> read = read_refined_csv_of(dir);
    if (!read) throw py::value_error(read.error());
    py::list components;
    for (const RefinedComponent& c : read->components) {
        // The keys include amp, freq_hz, phase and decay under the names components_of looks for,
        // so this list can be used as the start of refine() or track(). There is no omega here, so
        // the frequency is taken from freq_hz.
        components.append(dict_of({{"amp", py::cast(c.amp)},
                                   {"amp_sd", py::cast(c.amp_sd)},
                                   {"freq_hz", py::cast(c.freq_hz)},
                                   {"phase", py::cast(c.phase)},
                                   {"decay", py::cast(c.decay)},
                                   {"fap", py::cast(c.fap)},
                                   {"notes", py::cast(c.notes)}}));
    }
    return dict_of({{"components", components},
                    {"offset", py::cast(read->offset)},
                    {"epoch", py::cast(read->epoch)},
                    {"inputs", py::cast(read->inputs)}});
}

// A file opened for reading, or ValueError naming it.
std::ifstream opened(const std::string& path) {
    // Returned by move, which hands the open file to the caller; it closes when the caller's
    // stream goes out of scope.
    std::ifstream in(path);
    if (!in) throw py::value_error(path + ": " + std::strerror(errno));
    return in;
}

py::dict read_modes(const std::string& path) {
    std::ifstream in = opened(path);
    const Result<SharedModes> read = read_modes_csv(in, path);
    if (!read) throw py::value_error(read.error());
    py::list modes;
    // An index loop because the mode's number is its place in the file counted from 1: k = 0 is
    // shown as mode 1.
    for (std::size_t k = 0; k < read->modes.size(); ++k) {
        const SharedMode& m = read->modes[k];
        py::list shape;
        for (const ShapeEntry& e : m.shape) {
            // A smaller set of keys than shape_dict gives, so code written for the shapes of
            // refine_channels() finds no 'amp' or 'fap' here. The phase follows the same rule,
            // None where it is not determined.
            shape.append(dict_of({{"ratio", py::cast(e.ratio)},
                                  {"ratio_sd", py::cast(e.ratio_sd)},
                                  {"adequacy", py::cast(e.adequacy)},
                                  {"phase", e.phase_determined ? py::object(py::float_(e.phase))
                                                               : py::object(py::none())}}));
        }
        modes.append(dict_of({{"mode", py::cast(k + 1)},
                              {"freq_hz", py::cast(m.freq_hz)},
                              {"freq_hz_sd", py::cast(m.freq_hz_sd)},
                              {"decay", py::cast(m.decay)},
                              {"zeta", py::cast(m.zeta)},
                              {"zeta_sd", py::cast(m.zeta_sd)},
                              {"significant", py::cast(m.significant)},
                              {"notes", py::cast(m.notes)},
                              {"shape", shape}}));
    }
    return dict_of({{"modes", modes},
                    {"channels", py::cast(read->channels)},
                    {"names", py::cast(read->names)},
                    {"epoch", py::cast(read->epoch)}});
}

py::dict read_track(const std::string& path) {
    std::ifstream in = opened(path);
    const Result<TrackTable> read = read_track_csv(in, path);
    if (!read) throw py::value_error(read.error());
    py::list rows;
    for (const TrackRow& r : read->rows) {
        // One dict for each component of each window, unlike the arrays of track(), which have a
        // row for each window. 'freq' and 'amp' carry the same names as there.
        rows.append(dict_of({{"t_start", py::cast(r.t_start)},
                             {"t_end", py::cast(r.t_end)},
                             {"t_mid", py::cast(r.t_mid)},
                             {"component", py::cast(r.component)},
                             {"freq", py::cast(r.fit.freq_hz)},
                             {"freq_sd", py::cast(r.fit.freq_hz_sd)},
                             {"amp", py::cast(r.fit.amp)},
                             {"amp_sd", py::cast(r.fit.amp_sd)},
                             {"fap", py::cast(r.fit.fap)},
                             {"freq_rate", py::cast(r.freq_rate)},
                             {"shaft", py::cast(r.shaft)},
                             {"adequacy", py::cast(r.fit.adequacy)},
                             {"notes", py::cast(r.fit.notes)}}));
    }
    return dict_of({{"heading", py::cast(read->heading)}, {"rows", rows}});
}

void write_record(const std::string& dir, const Array& t_array, const Array& y_array,
                  const std::vector<std::pair<double, double>>& bands, int trials) {
    const std::span<const double> t = span_of(t_array, "t"), y = span_of(y_array, "y");
    // The writer takes two separate spans, and nothing in them ties one length to the other, so
    // the lengths are compared before it is called.
    if (t.size() != y.size()) throw py::value_error("t and y differ in length");
    const std::vector<Band> search_bands = bands_of(bands);
    if (const Status written = write_record_folder(dir, t, y, trials, search_bands, true); !written)
        throw py::value_error(written.error());
}

}  // namespace

// The first argument must match the name under which the extension file is imported, as it forms
// the name of the entry point Python looks for. In each m.def the py::arg entries are matched to
// the C++ parameters by position, so reordering a function's parameters means reordering its
// arguments here. The names given are the keywords users type and may differ from the C++ ones.
PYBIND11_MODULE(wavetrak, m) {
    m.doc() = "b_wavetrak's search, refinement and spectra for numpy arrays";
    // Everything needed is required here: bands and trials have no defaults, unlike in
    // write_record.
    m.def("fit", &fit, py::arg("t"), py::arg("y"), py::arg("bands"), py::arg("trials"),
          "The random search of b_wavetrak, band by band: a dict with 'components' (amp, freq_hz, "
          "omega, phase, as b.out holds them), 'residual', 'b_out' (b.out's text), 'transcript' "
          "and 'diagnostics'. The same numbers in b.in and wavetrak.in give the same b.out.");
    // The defaults live only in this list, as refine_fit has none of its own. A None for bands,
    // epoch or dy arrives in C++ as an empty optional.
    m.def("refine", &refine_fit, py::arg("t"), py::arg("y"), py::arg("components"),
          py::arg("bands") = py::none(), py::arg("offset") = true, py::arg("trend") = 0,
          py::arg("decay") = false, py::arg("epoch") = py::none(),
          py::arg("hold_frequencies") = false, py::arg("fap") = 0.01,
          py::arg("max_iterations") = 200, py::arg("dy") = py::none(), py::arg("harmonics") = 0,
          py::arg("stiff") = false,
          "The joint least-squares refinement of b_wavetrak-refine: a dict with 'components' "
          "(values, deviations, S/N, noise factor, false-alarm probability, whether significant, "
          "notes), the offset and trend, and how the fit went. With harmonics=N (2 or more), "
          "the first component is a fundamental with harmonics at 2f0 .. Nf0, their frequencies "
          "tied to it (b_wavetrak-refine --harmonics N): the components are the series' N terms "
          "(each with 'harmonic' n; None for the rest), then the others; with decay=True each "
          "term has its own decay. With stiff=True too, a stiff string's partials n f0 "
          "sqrt(1 + B n^2) (--stiff), and 'stiffness', 'stiffness_sd', 'f0_hz' and 'f0_hz_sd' "
          "are added. With dy (a standard "
          "deviation "
          "a point, as sigma.in gives them) the fit is weighted by 1/dy^2, the deviations are "
          "the ones dy gives as it stands (scipy's absolute_sigma=True), each noise factor is "
          "sqrt(chi2 / dof) and 'chi2' is added.");
    // `window` has no default although it follows one that has. A call that leaves out
    // `components` must therefore name it, as in track(t, y, window=2.0, bands=...); leaving it
    // out raises TypeError.
    m.def("track", &track_fit, py::arg("t"), py::arg("y"), py::arg("components") = py::none(),
          py::arg("window"), py::arg("step") = py::none(), py::arg("bands") = py::none(),
          py::arg("trend") = 0, py::arg("decay") = false, py::arg("epoch") = py::none(),
          py::arg("fap") = 0.01, py::arg("max_iterations") = 200, py::arg("dy") = py::none(),
          py::arg("sweep") = false, py::arg("orders") = 0, py::arg("tachometer") = py::none(),
          py::arg("at_impulses") = false,
          "The track of b_wavetrak-track (each window weighted by 1/dy^2 where dy is given): "
          "windows of `window` every `step` (default half the "
          "window), each refined from the window before's answer, the first from `components` "
          "(or, with None, each band's best peak in it). sweep=True fits each line's frequency "
          "rate (and amplitude rate) in each window (--sweep); orders=N ties components 2..N to "
          "k times the first (--orders); tachometer=(t, y) a tachometer's record on the same "
          "clock (--reference); at_impulses=True with decay=True starts a window at each "
          "ring-down's onset (--at-impulses). A dict of arrays: t_start, t_end, t_mid, shaft, "
          "shaft_sd per window; freq, freq_sd, amp, amp_sd, phase, phase_sd (at each window's "
          "middle, or at `epoch`), snr, fap, decay, decay_sd, freq_rate, freq_rate_sd, amp_rate, "
          "amp_rate_sd, adequacy and significant of shape (windows, components), NaN where a "
          "window did not fit a component or the column does not apply; notes, a list per "
          "window of each component's notes.");
    m.def("track_record", &track_record, py::arg("dir"), py::arg("window"),
          py::arg("step") = py::none(), py::arg("components") = py::none(), py::arg("trend") = 0,
          py::arg("decay") = false, py::arg("fap") = 0.01, py::arg("max_iterations") = 200,
          py::arg("sweep") = false, py::arg("orders") = 0, py::arg("reference") = py::none(),
          py::arg("at_impulses") = false,
          "track() of a record folder's b.in of any length, read a stretch at a time as "
          "b_wavetrak-track reads it: from each band of its wavetrak.in at the band's best peak "
          "in the first window, or from `components`; `reference` a tachometer's folder. The "
          "same dict as track().");
    // The keyword is a capital Y although the C++ parameter is `y`; together with `t` it is taken
    // as a plain object, because a list of pairs with t=None has to get through to channel_arrays.
    m.def("refine_channels", &refine_channels_fit, py::arg("t"), py::arg("Y"),
          py::arg("components"), py::arg("bands") = py::none(), py::arg("offset") = true,
          py::arg("trend") = 0, py::arg("decay") = false, py::arg("epoch") = py::none(),
          py::arg("hold_frequencies") = false, py::arg("fap") = 0.01,
          py::arg("max_iterations") = 200,
          "The joint fit of channels of b_wavetrak-refine --channels: Y of shape (channels, "
          "points) on the times t, or a list of (t, y) pairs with t=None; components are the "
          "search's of the first channel. A dict with 'modes' (the shared frequency, decay, "
          "damping ratio and Q with deviations, false-alarm probability, whether significant, "
          "and 'shape': per channel its amplitude, its amplitude ratio and phase against the "
          "first channel, the phase None at a node, and how well the model holds there, "
          "'adequacy'), 'mac' (the modal assurance criterion), "
          "'channels' (each channel's components, offset and trend), 'delays' (each channel's "
          "apparent delay against the first, from its phases across the modes) and how the fit "
          "went: the numbers of modes.csv. With decay, freq_hz is the damped frequency and "
          "freq_natural_hz the undamped one. Channels whose times cannot share the first's clock "
          "(another unit, another test) are refused as the program refuses them.");
    m.def("ambient", &ambient, py::arg("Y"), py::arg("dt"), py::arg("max_frequency") = py::none(),
          py::arg("references") = py::none(), py::arg("fap") = 0.01, py::arg("segments") = 8,
          py::arg("max_order") = 40,
          "The modes of a structure from its ambient response, as b_wavetrak-ambient finds them: "
          "Y of shape (channels, points) sampled together every dt; references the reference "
          "channels' places from 1 (default every channel). A dict with 'modes' (as "
          "refine_channels gives them: frequency, decay, damping ratio, Q and natural frequency "
          "with deviations from the jackknife over `segments` stretches, false-alarm probability, "
          "whether significant, and each channel's shape against the first), 'mac', 'diagram' "
          "(every order's poles: order, freq_hz, decay, stable), 'spectrum' (frequencies, the "
          "channels' power summed), 'left_out' (stable poles left out, and why), 'step' and "
          "'lags' of the correlations used.");
    m.def("spectrum", &spectrum, py::arg("t"), py::arg("y"), py::arg("max_frequency") = py::none(),
          py::arg("exact") = false, py::arg("nterms") = py::none(), py::arg("dy") = py::none(),
          "The amplitude spectrum of b_wavetrak-spectrum: (frequencies, amplitudes); a sine of "
          "amplitude A gives A. With nterms=N, b_wavetrak-spectrum --nterms N: (frequencies, "
          "power), the share of the variance about the mean that a constant and N harmonics of "
          "each frequency take (astropy's LombScargle(t, y, nterms=N), standard normalisation), "
          "on the grid of 1/(10 T). With dy (a standard deviation a point) that power weighted "
          "by 1/dy^2, of one term where nterms is not given (astropy's LombScargle(t, y, dy)).");
    m.def("propose", &propose, py::arg("t"), py::arg("y"), py::arg("k"),
          py::arg("min_frequency") = 0.0, py::arg("max_frequency") = py::none(),
          py::arg("decay") = false, py::arg("trend") = 0, py::arg("fap") = 0.01,
          py::arg("max_iterations") = 200, py::arg("dy") = py::none(),
          "Bands around the k strongest lines (or 'auto': every significant line), extracted "
          "one at a time and fitted jointly with the offset and a trend of degree `trend`, as "
          "damped modes with `decay`, as b_wavetrak-spectrum --propose finds them. Where the "
          "lines do not hold (a drifting frequency, a decay fitted as steady tones), a "
          "UserWarning says so, and with 'auto' those lines are left out. With dy (one standard "
          "deviation a point) each point weighs 1/dy^2 in the scan, the fits and the ratings.");
    m.def("false_alarm", &false_alarm, py::arg("z"), py::arg("t"), py::arg("f_low"),
          py::arg("f_high"), py::arg("null_parameters") = 1,
          "Baluev's bound on the false-alarm probability of the highest peak from f_low to f_high "
          "of a residual at times t, whose share z of the sum of squares a sine and a cosine take "
          "away (the model before them of null_parameters parameters): how --propose auto rates "
          "a line.");
    m.def("read_record", &read_record, py::arg("dir"), py::arg("whole") = false,
          "b.in, wavetrak.in, b.out and sigma.in of a record folder, read as the programs read "
          "them: t, y, trials, bands, components (b.out's), start (what b_wavetrak-refine "
          "starts from: each component b.out's, or, where the proposal.csv beside wavetrak.in "
          "was made from these files and fits it better, the proposal's, with its decay and "
          "from_proposal True) and dy (None without sigma.in). As b_wavetrak reads b.in, its "
          "first 199,999 points; with whole=True every point, as b_wavetrak-track reads it.");
    m.def("read_pairs", &read_pairs, py::arg("path"),
          "A file of time and value pairs (b.in, a.in, synth.out, error.out and the refined "
          "ones) read as the programs read them: (t, y).");
    m.def("read_refined", &read_refined, py::arg("dir"),
          "refined.csv of a record folder where it was made from the b.in and b.out beside it "
          "(ValueError saying why not otherwise): components (amp, amp_sd, freq_hz, phase, "
          "decay, fap, notes), offset, epoch, inputs.");
    m.def("read_modes", &read_modes, py::arg("path"),
          "modes.csv read back: modes (mode, freq_hz, freq_hz_sd, decay, zeta, zeta_sd, "
          "significant, notes, shape: each channel's ratio, ratio_sd, adequacy and phase, "
          "None at a node), channels (folders), names, epoch.");
    m.def("read_track", &read_track, py::arg("path"),
          "track.csv read back: heading (its first line) and rows (t_start, t_end, t_mid, "
          "component, freq, freq_sd, amp, amp_sd, fap, notes; NaN where not worked out).");
    // The default list of bands is turned into a Python object when the module is imported, which
    // works through the conversions of pybind11/stl.h.
    m.def("write_record", &write_record, py::arg("dir"), py::arg("t"), py::arg("y"),
          py::arg("bands") = std::vector<std::pair<double, double>>{}, py::arg("trials") = 300,
          "Writes b.in, a.in and (with bands) wavetrak.in, every number in the fewest digits "
          "that read back as the same double.");
}
