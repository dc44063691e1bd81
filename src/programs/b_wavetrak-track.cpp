/*
 * Follows the components of one record, or of several channels' records together, from window to
 * window and writes them to track.csv. run parses the options, opens the records and picks the
 * first window's start, from proposed lines or from the bands; track() then pulls points through
 * callbacks and hands each window to a sink, which writes its rows and updates the summaries.
 * Those callbacks hold references to streams, standard deviations and counters that live in run,
 * so these must outlive track(). The table is committed after the last check on the standard
 * deviations, and the summaries are printed after that.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/point_stream.h"
#include "formats/refined_csv.h"
#include "formats/replacing_file.h"
#include "formats/run_files.h"
#include "formats/sigma_file.h"
#include "formats/track_csv.h"
#include "identify/propose.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "refine/notes.h"
#include "refine/starts.h"
#include "track/track.h"

namespace {

// Serves as the prefix of messages and as the program's name in the help, the version and the
// heading of track.csv.
constexpr const char* program = "b_wavetrak-track";

int fail(const std::string& message) { return wavetrak::report_failure(program, message); }

// Filled by parse_options and completed later: weigh_by_sigmas sets track.sigmas and
// open_tachometer sets track.tachometer, so code that tests either must run after them.
struct Options {
    std::string directory = ".";
    wavetrak::TrackOptions track;
    std::string time_unit = "s";
    std::string propose;  // K or auto: the first window's lines proposed, not the bands'
    std::vector<std::string> channels;  // record folders tracked together, the reference first
    // Empty means no tachometer; the same test decides whether track.csv has the shaft column.
    std::string tachometer;             // a folder whose b.in is a tachometer's record
};

// The options of how the lines move and what drives them: --sweep, --orders, --reference and
// --at-impulses (after --decay and --channels, which they refer to); returns --sweep's.
CLI::Option* add_motion_options(CLI::App& app, Options& options) {
    using namespace wavetrak;
    // Kept as a pointer because --epoch, added later by the caller, excludes this option through
    // it.
    auto* sweep =
        app.add_flag("--sweep", options.track.sweep,
                     "fit each line sweeping in each window: its frequency's rate of change at the "
                     "window's middle (and its amplitude's, or its decay with --decay), the phase "
                     "quadratic about the middle; for lines that move by more than about 0.05/W "
                     "within a window of W");
    // CLI11 looks the other option up by name at once and throws where it has not been added yet;
    // the same holds for the excludes and needs of --decay below.
    sweep->excludes("--channels");
    app.add_option("--orders", options.track.refine.harmonics,
                   "the first component is a shaft's frequency f0 and components 2..N its orders, "
                   "each window's at k f0 (tied, as --harmonics ties them in b_wavetrak-refine); "
                   "the first band of wavetrak.in (or the first line proposed) is the shaft's")
        ->option_text("N")
        ->check(whole_number_check("--orders", 2, max_harmonics))
        ->excludes("--decay");
    app.add_option("--reference", options.tachometer,
                   "a tachometer's record folder (its b.in on the same clock, one pulse or one "
                   "cycle per revolution): each window's shaft speed from it (track.csv's shaft "
                   "column), the first component (the shaft's, with --orders) started there")
        ->option_text("DIR");
    app.add_flag("--at-impulses", options.track.at_impulses,
                 "with --decay: start a window at the record's start and at each new ring-down "
                 "(a blow's onset) instead of every S")
        ->needs("--decay");
    return sweep;
}

// Returns nothing when the run should go on; a value is the exit status to end with, after a parse
// that stops the program or a refused set of channels.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    using namespace wavetrak;
    CLI::App app(
        "Follows the components of a record through time: windows of W every S over DIR's b.in,\n"
        "each refined (every component, the offset and the trend jointly, with their standard\n"
        "deviations and ratings) started from the window before's answer; the first from\n"
        "b_wavetrak's b.out where it is of this b.in, otherwise from each band of wavetrak.in at\n"
        "its best peak in the first window (from proposal.csv's lines where the proposal that\n"
        "wrote wavetrak.in lies beside it and fits better), or from the lines --propose finds\n"
        "there. Writes DIR/track.csv, one row per window and component, the phases at each\n"
        "window's middle.\n"
        "b.in may be of any length: it is read a stretch at a time.\n\n"
        "Example:\n  b_wavetrak-track --window 2 --step 1 runup\n"
        "  b_wavetrak-track --window 10 --propose auto --decay blows\n",
        program);
    auto* directory =
        app.add_option("DIRECTORY", options.directory,
                       "the record's directory, holding b.in and wavetrak.in (default: .)");
    // One folder gets past expected(1, -1) on purpose: the size test after parsing refuses it with
    // a message of its own. Excluding DIRECTORY leaves a single source for the record's folder.
    app.add_option("--channels", options.channels,
                   "track the channels of one test together: one record folder (b.in) per "
                   "channel, the first holding wavetrak.in (and b.out) and getting track.csv; "
                   "each window is their joint fit, each mode one frequency (and decay) for all "
                   "and an amplitude and phase in each channel, and its shape is compared with "
                   "the first window's (mac)")
        ->option_text("DIR1 DIR2 ...")
        ->expected(1, -1)
        ->excludes(directory);
    app.add_option("--window", options.track.window, "each window's length W, in b.in's times")
        ->option_text("W")
        ->required()
        ->check(positive_check("--window", "a length of time"));
    // Optional because the default depends on --window, whose value is known only once the whole
    // command line is parsed.
    std::optional<double> step;
    app.add_option("--step", step,
                   "from one window's start to the next's (default: half the window)")
        ->option_text("S")
        ->check(positive_check("--step", "a length of time"));
    app.add_option("--propose", options.propose,
                   "start from the lines proposed in the first window (K, or auto: those that "
                   "are significant), as b_wavetrak-spectrum --propose finds them, instead of "
                   "wavetrak.in's bands")
        ->option_text("K|auto")
        ->check(peak_count_check());
    app.add_flag("--decay", options.track.refine.decay,
                 "fit each component as a damped mode in each window, with its decay rate");
    CLI::Option* sweep = add_motion_options(app, options);
    app.add_option("--trend", options.track.refine.trend,
                   "fit a polynomial trend of degree D (0 to 5) in each window besides the offset")
        ->option_text("D")
        ->check(whole_number_check("--trend", 0, 5));
    // Optional because 0 is a valid epoch: has_epoch carries whether one was given, so --epoch 0
    // differs from no --epoch at all.
    std::optional<double> epoch;
    app.add_option("--epoch", epoch,
                   "give every window's phases at t = T0 instead of at the window's middle")
        ->option_text("T0")
        ->excludes(sweep);
    add_time_unit_option(app, options.time_unit);
    add_fap_option(app, options.track.refine.fap_level);
    add_max_iterations_option(app, options.track.refine.max_iterations,
                              "give up each window's fit after N iterations (default 200); it "
                              "is then noted \"not converged\"");
    app.set_version_flag("--version", std::string(program) + " " + project_version);
    // The bound variables are filled here, so whatever is derived from them has to come after this
    // line.
    if (const std::optional<int> status = parse_command_line(app, argc, argv)) return *status;
    if (options.channels.size() == 1)
        return refuse_one_channel(program, std::string(program) + " --window W",
                                  options.channels[0]);
    // The first channel is the reference: from here on its folder is the one wavetrak.in and b.out
    // are read from and track.csv is written to.
    if (!options.channels.empty()) options.directory = options.channels[0];
    // Half the window unless given: --window 10 alone steps by 5, so neighbouring windows share
    // half their length.
    options.track.step = step.value_or(0.5 * options.track.window);
    options.track.refine.has_epoch = epoch.has_value();
    options.track.refine.epoch = epoch.value_or(0.0);
    options.track.refine.frequency_unit = frequency_unit(options.time_unit);
    return std::nullopt;
}

// The first `window` of b.in's times, read on their own.
wavetrak::Status read_first_window(const std::filesystem::path& path, double window,
                                   std::vector<double>& times, std::vector<double>& values) {
    // A stream of its own leaves the streams opened in run at their beginning, where track() has
    // to start reading.
    wavetrak::PointStream stream;
    if (wavetrak::Status opened = stream.open(path); !opened) return opened;
    for (;;) {
        // Takes up to 65536 points at a time, so a long record is read only slightly past the
        // window's end. The loop stops at the record's end or once the last time reaches the first
        // plus the window, counting on the reads to accumulate in times.
        const wavetrak::Result<std::size_t> got = stream.read(times, values, std::size_t{1} << 16);
        if (!got) return wavetrak::Failure{got.error()};
        if (*got == 0 || times.back() >= times.front() + window) break;
    }
    // The window is half open: a point exactly at its end is left out. Times 0, 0.5, 1, 1.5, 2
    // with a window of 2 keep the first four. The search needs the times in ascending order.
    const auto end = std::lower_bound(times.begin(), times.end(), times.front() + window);
    times.erase(end, times.end());
    // Cut to the same count, so that values[i] still belongs to times[i].
    values.resize(times.size());
    return {};
}

// Why sigma.in does not go with b.in: its count against the points' (at least `points`).
std::string counted_mismatch(const std::filesystem::path& dir, std::size_t sigmas,
                             std::size_t points) {
    // When sigma.in runs short the record may not have been read to its end, so the count of
    // points is only a lower bound and the text says "or more"; when sigma.in holds too many, the
    // count is given as exact.
    return (dir / wavetrak::sigma_file_name).string() + " holds " + std::to_string(sigmas) +
           " standard deviations, where b.in has " + std::to_string(points) +
           (sigmas < points ? " points or more" : " points") +
           ": one is needed for each point; import the record again with --sigma, or remove "
           "sigma.in to weigh the points alike";
}

// The first window's start from the lines proposed in it, each point weighted by its sigma
// where `sigmas` (sigma.in's, whole) are given.
wavetrak::Result<wavetrak::TrackStart> propose_start(const std::filesystem::path& dir,
                                                     const Options& options,
                                                     std::span<const double> sigmas,
                                                     wavetrak::WorkerPool& pool) {
    using namespace wavetrak;
    // Reads the first window, has propose_lines find its lines and turns each into a starting
    // component. Unlike band_start it needs no wavetrak.in, and it leaves the start's bands unset.
    std::vector<double> times, values;
    if (Status read = read_first_window(dir / "b.in", options.track.window, times, values); !read)
        return Failure{read.error()};
    // More deviations than points is normal here, since sigma.in covers the whole record and times
    // only its first window. Fewer is refused, which also keeps sigmas.first() below within its
    // range.
    if (!sigmas.empty() && sigmas.size() < times.size())
        return Failure{counted_mismatch(dir, sigmas.size(), times.size())};
    ExtractOptions extract;
    extract.automatic = options.propose == "auto";
    // With auto the number of lines is bounded only by max_cases. Otherwise the text is converted
    // to a number, which relies on peak_count_check having accepted it at parsing.
    extract.count = extract.automatic ? max_cases : std::stoi(options.propose);
    extract.decay = options.track.refine.decay;
    extract.trend = options.track.refine.trend;
    extract.fap_level = options.track.refine.fap_level;
    extract.max_iterations = options.track.refine.max_iterations;
    // Both sequences begin at the record's first point, so taking the first times.size()
    // deviations pairs each with its own point.
    if (!sigmas.empty()) extract.sigmas = sigmas.first(times.size());
    const Result<Proposal> proposed =
        propose_lines(times, values, extract, pool, options.track.refine.frequency_unit);
    if (!proposed) {
        return Failure{(dir / "b.in").string() +
                       ": no line can be proposed in the first window: " + proposed.error()};
    }
    const Proposal& proposal = *proposed;
    // Sent to standard error, apart from the summaries that run prints on standard output.
    for (const std::string& line :
         proposal_lines_to_say(proposal, {}, options.track.refine.frequency_unit))
        std::fprintf(stderr, "%s: %s\n", program, line.c_str());
    // Finding nothing is not an error of propose_lines, so it is turned into one here instead of
    // handing track() a start without components.
    if (proposal.lines.empty()) {
        return Failure{(dir / "b.in").string() +
                       ": no line proposed in the first window; a longer window, or bands in "
                       "wavetrak.in, may hold one"};
    }
    TrackStart start;
    for (const ExtractedLine& line : proposal.lines) {
        // A band's centre is in cycles per unit of time while a component holds an angular
        // frequency, hence the factor: a centre of 5 becomes about 31.416.
        start.components.push_back(
            {{line.amplitude, two_pi * line.band.centre, line.phase}, line.decay});
    }
    // start_words compares this text literally, so a change of wording here or in band_start has
    // to be made there as well.
    start.source = "the proposal's";
    return start;
}

// The first window's start from wavetrak.in's bands: b.out's components where b.out is the
// search's fit of this b.in, each band's best peak otherwise; where the proposal that wrote
// wavetrak.in lies beside it (proposal.csv, of this b.in and wavetrak.in), each component from
// the proposal unless the other fits the first window better.
wavetrak::Result<wavetrak::TrackStart> band_start(const std::filesystem::path& dir, double window) {
    using namespace wavetrak;
    RunFiles files(program);
    // Tested before the parameter file is read, so that a missing file gets a message saying how
    // to write one or do without it.
    if (!std::filesystem::exists(dir / "wavetrak.in")) {
        return Failure{(dir / "wavetrak.in").string() +
                       ": no such file: the track follows the lines of its bands; write one "
                       "(b_wavetrak-spectrum --propose auto --output wavetrak.in), or give "
                       "--propose auto"};
    }
    if (Status read = read_parameter_file(files, dir, Need::required); !read)
        return Failure{read.error()};
    TrackStart start;
    start.bands = files.parameters.bands;
    // b.out where it is there and the search's fit of this b.in; otherwise the bands alone.
    const bool fitted = std::filesystem::exists(dir / "b.out") &&
                        read_component_file(files, dir, Need::required) &&
                        check_fit_current(files, dir, files.parameters.n_cases());
    // One entry per band, left at its default where there is no usable b.out. The copy below
    // relies on the parameters holding a band for each of their n_cases().
    std::vector<Component> search(start.bands.size());
    if (fitted) {
        const auto n = static_cast<std::size_t>(files.parameters.n_cases());
        std::copy_n(files.fitted.begin(), n, search.begin());
    }
    start.components = search_start(search);
    // With a usable b.out the source is left as constructed; start_words answers b.out for any
    // text it does not recognise.
    if (!fitted) start.source = "bands";
    const Result<std::optional<RefinedModel>> proposal = read_proposal_of(dir);
    // A proposal that cannot be used does not end the run: the reason is printed and the start
    // built above stands. Without a proposal, or with one whose number of components differs from
    // the bands', that start is kept without a message.
    if (!proposal) {
        std::fprintf(stderr, "%s: %s; not started from it\n", program, proposal.error().c_str());
    } else if (*proposal && (*proposal)->components.size() == search.size()) {
        std::vector<double> times, values;
        if (Status read = read_first_window(dir / "b.in", window, times, values); !read)
            return Failure{read.error()};
        std::vector<char> from_proposal;
        // Replaces the whole list of components, choosing between search and the proposal by their
        // fit to the first window's points, which is why those points are read just above.
        start.components = better_start(times, values, search, **proposal, from_proposal);
        start.source = fitted ? "proposal.csv or b.out" : "proposal.csv or bands";
    }
    return start;
}

// What the first window started from, in words.
std::string start_words(const wavetrak::TrackStart& start) {
    // Each text tested here is set in propose_start or band_start; anything else falls through to
    // b.out. The words go into both the heading of track.csv and the closing summary.
    if (start.source == "bands") return "each band's best peak in the first window";
    if (start.source == "the proposal's") return "the lines proposed in the first window";
    if (start.source == "proposal.csv or b.out")
        return "the proposal beside wavetrak.in (proposal.csv), or b_wavetrak's b.out where that "
               "fits better";
    if (start.source == "proposal.csv or bands")
        return "the proposal beside wavetrak.in (proposal.csv), or each band's best peak where "
               "that fits better";
    return "b_wavetrak's b.out";
}

// What each component did over the windows: its frequencies' range and where it was
// significant.
struct Summary {
    // The infinities make the first frequency added become both ends of the range. After 5.0, 5.2
    // and 4.9 the range is 4.9 to 5.2 over 3 windows, with f_first 5.0 and f_last 4.9. run also
    // keeps one of these for the shaft's speed.
    double low = INFINITY, high = -INFINITY;
    int windows = 0, significant = 0;
    // Stays infinite when no finite value comes in, which is how print_summaries knows to leave
    // the shape's part out.
    double lowest_mac = INFINITY;  // of channels: against the first window's shape
    // The first and last fitted windows' middles and frequencies: how fast the line moves.
    double t_first = 0.0, f_first = 0.0, t_last = 0.0, f_last = 0.0;

    void add(double t_mid, double hz) {
        // Has to come before the count is raised, since a count of zero is what marks the first
        // window.
        if (windows == 0) t_first = t_mid, f_first = hz;
        t_last = t_mid, f_last = hz;
        low = std::min(low, hz);
        high = std::max(high, hz);
        ++windows;
    }
};

// A line whose frequency moves by more than a quarter of 1/W within a window of W (rate W^2
// above 1/4) is not steady there: the window's fit says the model does not hold. Says so, with
// the window that would hold it (rate W^2 at most 1/10).
void hint_drift(const std::vector<Summary>& summaries, double window, const std::string& unit,
                const std::string& time_unit) {
    for (std::size_t k = 0; k < summaries.size(); ++k) {
        const Summary& s = summaries[k];
        // A rate needs two windows at different times; the second test keeps the division below
        // from dividing by zero, and in its negated form also turns away a NaN.
        if (s.windows < 2 || !(s.t_last > s.t_first)) continue;
        // The net change between the first and last fitted windows, not the largest change on the
        // way.
        const double rate = std::abs(s.f_last - s.f_first) / (s.t_last - s.t_first);
        // From 10.0 at t = 1 to 10.6 at t = 7 the rate is 0.1; with W = 2, rate W^2 is 0.4, above
        // 0.25, so the hint is given and suggests windows of at most sqrt(0.1 / 0.1) = 1. A NaN is
        // skipped, and a rate that passes is above zero, so the square root's division holds.
        if (!(rate * window * window > 0.25)) continue;
        std::fprintf(stderr,
                     "%s: component %zu moves %.3g %s per %s on average, %.2g/W within a window "
                     "of W = %g: a steady line cannot fit it there; windows of at most %.2g "
                     "would\n",
                     program, k + 1, rate, unit.c_str(), time_unit.c_str(), rate * window * window,
                     window, std::sqrt(0.1 / rate));
    }
}

void print_summaries(const std::vector<Summary>& summaries, const std::string& unit) {
    for (std::size_t k = 0; k < summaries.size(); ++k) {
        const Summary& s = summaries[k];
        // With no window added the range is still infinite, so it gets a sentence of its own
        // instead of numbers.
        if (s.windows == 0) {
            std::printf("component %zu: in no window's fit\n", k + 1);
            continue;
        }
        std::printf("component %zu: %.8g to %.8g %s over %d windows, significant in %d", k + 1,
                    s.low, s.high, unit.c_str(), s.windows, s.significant);
        if (std::isfinite(s.lowest_mac))
            std::printf("; its shape's MAC against the first window's at least %.4f", s.lowest_mac);
        std::printf("\n");
    }
}

// b.in of every folder, opened to be read a stretch at a time.
wavetrak::Status open_records(const std::vector<std::filesystem::path>& dirs,
                              std::vector<wavetrak::PointStream>& streams) {
    // Sized once before any stream is opened. supplies_of later keeps references to the elements,
    // so the vector must not be resized again while the track runs.
    streams.resize(dirs.size());
    for (std::size_t c = 0; c < dirs.size(); ++c) {
        wavetrak::Status opened = wavetrak::check_directory(dirs[c]);
        if (opened) opened = streams[c].open(dirs[c] / "b.in");
        if (!opened) return opened;
    }
    return {};
}

// How many of sigma.in's standard deviations the track took, and whether it read b.in to its
// end (then each point must have had one).
struct SigmaCount {
    // Shared by two callbacks: sigma_supply raises taken, and the first record's point supply sets
    // record_ended. run compares them with sigma.in's size once track() has returned.
    std::size_t taken = 0;
    bool record_ended = false;
};

// sigma.in's standard deviations handed out as the track reads b.in's points.
wavetrak::SigmaSupply sigma_supply(const std::filesystem::path& dir,
                                   const std::vector<double>& sigmas, SigmaCount& counted) {
    // The deviations and the counter are held by reference and must outlive the returned function;
    // the folder is copied, as it is needed only for the message.
    return [&sigmas, &counted, dir](std::vector<double>& out,
                                    std::size_t count) -> wavetrak::Status {
        // taken never exceeds the size, so the unsigned subtraction cannot wrap. With 1000
        // deviations, 900 taken and 128 asked for, only 100 are left: the call fails before
        // appending, and the message says 1028 points or more.
        if (sigmas.size() - counted.taken < count)
            return wavetrak::Failure{counted_mismatch(dir, sigmas.size(), counted.taken + count)};
        const auto first = sigmas.begin() + static_cast<std::ptrdiff_t>(counted.taken);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(count));
        counted.taken += count;
        return {};
    };
}

// Where one record's folder holds sigma.in, its standard deviations handed to the track as its
// points are read; a folder of channels is said to be weighed alike.
wavetrak::Status weigh_by_sigmas(const std::vector<std::filesystem::path>& dirs,
                                 std::vector<double>& sigmas, SigmaCount& counted,
                                 Options& options) {
    // sigmas and options.track.sigmas stay empty for channels, so nothing is weighted, and run's
    // closing comparison of counts finds 0 against 0.
    if (dirs.size() > 1) {
        for (const std::filesystem::path& d : dirs)
            wavetrak::say_sigmas_left_out(program, d, "the track of channels");
        return {};
    }
    wavetrak::Result<std::vector<double>> read = wavetrak::read_sigma_values(dirs[0]);
    if (!read) return wavetrak::Failure{read.error()};
    sigmas = *std::move(read);
    // An empty list leaves the supply unset, and whether it is set is also what decides the
    // heading's remark about weights.
    if (!sigmas.empty()) options.track.sigmas = sigma_supply(dirs[0], sigmas, counted);
    return {};
}

// Each record's points as the track reads them, the first record's end noted.
std::vector<wavetrak::PointSupply> supplies_of(std::vector<wavetrak::PointStream>& streams,
                                               SigmaCount& counted) {
    std::vector<wavetrak::PointSupply> supplies;
    supplies.reserve(streams.size());
    for (wavetrak::PointStream& stream : streams) {
        // Found by address and captured as a flag: sigma.in goes with the first record alone, so
        // the end of another channel must not set record_ended.
        const bool first = &stream == &streams.front();
        supplies.emplace_back(
            [&stream, &counted, first](std::vector<double>& t, std::vector<double>& y,
                                       std::size_t most) -> wavetrak::Result<std::size_t> {
                wavetrak::Result<std::size_t> got = stream.read(t, y, most);
                // A successful read of zero points marks the end of the record; a failed read does
                // not, and goes to the track as an error.
                if (got && *got == 0 && first) counted.record_ended = true;
                return got;
            });
    }
    return supplies;
}

// What the components are where they are a shaft's orders: "; components 1 to N the orders of
// a shaft (1 the shaft's)".
std::string orders_words(int orders) {
    // Below 2 there is no series of orders and the heading gets nothing. For 3 the result is ";
    // components 1 to 3 the orders of a shaft (1 the shaft's)", its leading semicolon joining it
    // to the text before.
    if (orders < 2) return {};
    return "; components 1 to " + std::to_string(orders) + " the orders of a shaft (1 the shaft's)";
}

// The header line of track.csv: what the windows are, where the phases are given and where
// the first window started.
void write_heading(std::FILE* file, const Options& options, const wavetrak::TrackStart& start,
                   const std::string& inputs, std::size_t channels) {
    const wavetrak::RefineOptions& refine = options.track.refine;
    // Two lines: a # line describing the run, then the column names. %.17g writes enough digits to
    // get the same doubles back. The columns are chosen from the same four settings as in
    // write_rows; if the two differed, the rows would no longer match their header.
    std::fprintf(file,
                 "# %s %s: windows of %.17g every %.17g over b.in (%s); frequencies in %s, phases "
                 "(rad) %s; the first window started from %s%s%s%s; %s\n%s\n",
                 program, wavetrak::project_version, options.track.window, options.track.step,
                 options.time_unit.c_str(), refine.frequency_unit.c_str(),
                 refine.has_epoch ? "at the epoch given" : "at each window's middle",
                 start_words(start).c_str(),
                 options.track.sigmas ? "; each point weighted by 1/sigma^2 of sigma.in" : "",
                 orders_words(refine.harmonics).c_str(),
                 options.track.sweep ? "; each line sweeping in each window" : "", inputs.c_str(),
                 wavetrak::track_csv_header(
                     {refine.decay, options.track.sweep, channels, !options.tachometer.empty()})
                     .c_str());
}

// The rows of one window in track.csv, and each component's summary.
void write_rows(std::FILE* file, const wavetrak::TrackWindow& w, const Options& options,
                std::size_t channels, std::vector<wavetrak::RefinedComponent>& others,
                std::vector<Summary>& summaries) {
    using namespace wavetrak;
    const TrackColumns columns{options.track.refine.decay, options.track.sweep, channels,
                               !options.tachometer.empty()};
    for (std::size_t k = 0; k < w.fit.components.size(); ++k) {
        const RefinedComponent& c = w.fit.components[k];
        // The caller's buffer is reused for each component, so the previous one's channels must be
        // cleared first.
        others.clear();
        // Starts at 1 because the reference channel's values are already in c.
        for (std::size_t ch = 1; ch < w.channels.channels.size(); ++ch)
            others.push_back(w.channels.channels[ch].components[k]);
        // A window that brings no values for the other channels still has to fill their columns:
        // with three channels, two blank components are added.
        if (channels > 1 && others.empty()) others.resize(channels - 1);
        const double mac = k < w.mac.size() ? w.mac[k] : std::nan("");
        // Handed on as an empty span when the window has no sweep rates at all; a component beyond
        // the end of the rates gets zeros.
        double rates[4] = {};
        if (k < w.rates.size()) {
            const SweepRates& r = w.rates[k];
            rates[0] = r.freq_rate, rates[1] = r.freq_rate_sd;
            rates[2] = r.amp_rate, rates[3] = r.amp_rate_sd;
        }
        const TrackRowExtras extras{others, mac,
                                    std::span<const double>(rates, w.rates.empty() ? 0 : 4),
                                    w.shaft.hz, w.shaft.hz_sd};
        std::fputs(track_csv_row(w.t_start, w.t_end, w.t_mid, k + 1, c, columns, w.skipped, extras)
                       .c_str(),
                   file);
        // A skipped window, or a component left out of the fit, has its row in the table but must
        // not affect the ranges and counts of the summary.
        if (!w.skipped.empty() || !c.in_fit) continue;
        Summary& s = summaries[k];
        s.add(w.t_mid, c.freq_hz);
        if (is_significant(c)) ++s.significant;
        // The NaN that stands for no value is kept out, so lowest_mac becomes finite only through
        // a real comparison of shapes.
        if (std::isfinite(mac)) s.lowest_mac = std::min(s.lowest_mac, mac);
    }
}

// The tachometer's b.in opened, and handed to the track as its points are read.
wavetrak::Status open_tachometer(Options& options, const std::vector<std::filesystem::path>& dirs,
                                 wavetrak::PointStream& stream) {
    const std::filesystem::path folder(options.tachometer);
    for (const std::filesystem::path& d : dirs) {
        std::error_code same;
        // Compares the folders themselves, not their spelling, so "runup" and "./runup" count as
        // the same. The error code keeps a missing folder from throwing here; check_directory
        // deals with it below.
        if (std::filesystem::equivalent(d, folder, same))
            return wavetrak::Failure{folder.string() +
                                     ": the tachometer's folder is a channel's; give the "
                                     "tachometer's record a folder of its own"};
    }
    wavetrak::Status opened = wavetrak::check_directory(folder);
    if (opened) opened = stream.open(folder / "b.in");
    if (!opened) return opened;
    // Holds the stream by reference, so the caller's stream has to live until the track is done.
    options.track.tachometer = [&stream](std::vector<double>& t, std::vector<double>& y,
                                         std::size_t most) { return stream.read(t, y, most); };
    return {};
}

int run(int argc, char** argv) {
    using namespace wavetrak;
    Options options;
    if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;
    const std::filesystem::path dir(options.directory);
    std::vector<std::filesystem::path> dirs(options.channels.begin(), options.channels.end());
    // From here on dirs[0] is the record's own folder with or without channels, so the code below
    // needs no separate case for a single record.
    if (dirs.empty()) dirs.push_back(dir);
    std::vector<PointStream> streams;
    std::vector<double> sigmas;
    SigmaCount counted;
    // Each step runs only if those before it succeeded, so the first failure is the one reported.
    // weigh_by_sigmas has to come before the start is chosen, because propose_start uses the
    // deviations.
    Status ready = check_distinct_folders(dirs);
    if (ready) ready = open_records(dirs, streams);
    if (ready) ready = weigh_by_sigmas(dirs, sigmas, counted, options);
    PointStream tachometer;
    if (ready && !options.tachometer.empty()) ready = open_tachometer(options, dirs, tachometer);
    if (!ready) return fail(ready.error());
    const std::string inputs = inputs_fingerprint(dir);
    WorkerPool pool(default_thread_count());
    const Result<TrackStart> started = options.propose.empty()
                                           ? band_start(dir, options.track.window)
                                           : propose_start(dir, options, sigmas, pool);
    if (!started) return fail(started.error());
    const TrackStart& start = *started;
    // Nothing is committed until the commit near the end; each failure on the way returns before
    // it.
    ReplacingFile out(dir / "track.csv");
    if (out.file() == nullptr) return fail(out.opened().error());
    write_heading(out.file(), options, start, inputs, dirs.size());
    std::vector<Summary> summaries(start.components.size());
    std::vector<RefinedComponent> others;
    others.reserve(dirs.size());
    int windows = 0;
    Summary shaft;
    // Made once the streams are all open and the vector has its final size, since each supply
    // refers to an element of it.
    const std::vector<PointSupply> supplies = supplies_of(streams, counted);
    const WindowSink sink = [&](const TrackWindow& w) -> Status {
        ++windows;
        // A series of orders gives its terms in place of the start's first.
        if (summaries.size() < w.fit.components.size()) summaries.resize(w.fit.components.size());
        write_rows(out.file(), w, options, dirs.size(), others, summaries);
        // Windows without a finite shaft speed are left out, so shaft.windows stays 0 without any
        // and the shaft's line is not printed.
        if (std::isfinite(w.shaft.hz)) shaft.add(w.t_mid, w.shaft.hz);
        return {};
    };
    if (const Status tracked = track(supplies, start, options.track, pool, sink); !tracked) {
        // A reader's message names its file; the fit's are of the first channel's record.
        const std::string& why = tracked.error();
        const bool named = why.find("b.in: ") != std::string::npos ||
                           why.find(sigma_file_name) != std::string::npos;
        return fail(named ? why : (dir / "b.in").string() + ": " + why);
    }
    // Leftover deviations are a mismatch only if the record was read to its end: 1000 against 980
    // points is refused then, but a track that stops earlier may leave some untaken. Done before
    // the commit, so a wrong count does not produce a new track.csv.
    if (counted.record_ended && counted.taken != sigmas.size()) {
        return fail(counted_mismatch(dir, sigmas.size(), streams.front().count()));
    }
    if (const Status committed = out.commit(); !committed) return fail(committed.error());
    std::printf("%d windows of %g %s every %g, from %s; phases %s\n", windows, options.track.window,
                options.time_unit.c_str(), options.track.step, start_words(start).c_str(),
                options.track.refine.has_epoch ? "at the epoch given" : "at each window's middle");
    if (shaft.windows > 0) {
        std::printf("shaft (%s): %.8g to %.8g %s over %d windows\n", options.tachometer.c_str(),
                    shaft.low, shaft.high, options.track.refine.frequency_unit.c_str(),
                    shaft.windows);
    }
    print_summaries(summaries, options.track.refine.frequency_unit);
    std::printf("%s written\n", (dir / "track.csv").c_str());
    // Standard output is buffered, so a failed write may show only when it is flushed. By now
    // track.csv is committed; only the exit status tells of the failure.
    if (std::fflush(stdout) != 0) return fail("standard output cannot be written");
    // A sweep fits what moves within a window; a steady window's model is what the hint is of.
    if (!options.track.sweep)
        hint_drift(summaries, options.track.window, options.track.refine.frequency_unit,
                   options.time_unit);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return wavetrak::run_guarded(program, [&] { return run(argc, argv); });
}
