/*
 * Turns one audio or delimited text source into a record folder, or with --all-channels into one
 * folder per channel. The options become an ImportSource; load_points reads it, checks or drops
 * rows, trims and thins them and takes out a mean or trend, and write_folder stores the result.
 * With --propose, spectral lines are extracted from the loaded values in between, and their bands
 * go into the folder too. Reading, checking and extraction come before the first write, so a
 * refused input leaves the folder as it was. Errors travel back as Status or Result values and
 * become an exit status near the top.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/import_source.h"
#include "formats/parameter_file.h"
#include "formats/point_check.h"
#include "formats/record.h"
#include "formats/record_folder.h"
#include "formats/refined_csv.h"
#include "formats/sigma_file.h"
#include "identify/extract.h"
#include "identify/propose.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "spectrum/detrend.h"
#include "spectrum/onset.h"

namespace {

constexpr const char* program = "b_wavetrak-import";

// Gives the status to end with, so that a caller can report and leave in one statement: return
// fail(...).
int fail(const std::string& message) { return wavetrak::report_failure(program, message); }

// Filled by parse_options and handed on as const afterwards. Several defaults mean "not given": an
// empty propose or sigma_column, a detrend of -1, a start without a value. Later code tests for
// exactly these, so changing such a default changes what runs when the option is absent.
struct Options {
    std::string source;
    std::string output;
    int channel = 1;
    bool mix = false;
    // Optional because a start of 0 differs from no start: a text may hold rows before t = 0,
    // which are kept only without a start. A given start also turns off the search for the
    // ring-down's start.
    std::optional<double> start;
    double duration = -1.0;
    std::string time_column, value_column, delimiter;
    double sample_rate = 0.0;
    bool demean = false;
    // -1 lies below the 0 to 5 that --detrend accepts, so detrend >= 0 tells whether it was given.
    // Degree 0 is a real request and takes out the constant, as --demean does.
    int detrend = -1;
    int every = 1;
    std::string propose;  // K or auto
    int trials = 300;
    bool decay = false;  // proposals: each line a damped mode
    double fap = 0.01;
    int max_iterations = 200;
    bool full_scale = false;
    bool drop_invalid = false;
    bool decimal_comma = false;
    bool force = false;
    std::string time_unit = "s";
    bool all_channels = false;  // a record folder per channel: OUTPUT/ch1, OUTPUT/ch2, ...
    std::string sigma_column;   // text: each point's standard deviation, into sigma.in
};

// --propose and what goes with it, and what the importer does with a source's unfit rows, an
// earlier record and the time unit.
void add_proposal_options(CLI::App& app, Options& o) {
    using namespace wavetrak;
    app.add_option("--propose", o.propose,
                   "write wavetrak.in with bands around the K strongest lines, extracted one at "
                   "a time and fitted jointly with the offset (and --detrend's trend), or auto: "
                   "every significant line (see --fap); their model goes to proposal.csv, for "
                   "b_wavetrak-refine to start from")
        ->option_text("K|auto")
        ->check(peak_count_check());
    app.add_flag("--decay", o.decay, "with --propose: extract each line as a damped mode");
    add_fap_option(app, o.fap);
    add_max_iterations_option(app, o.max_iterations,
                              "with --propose: iterations of the last joint fit of the lines "
                              "(default 200); standard error says where it did not converge");
    app.add_option("--trials", o.trials, "with --propose: trials per band (default 300)")
        ->option_text("N")
        ->check(whole_number_check("--trials", 1));
    app.add_flag("--drop-invalid", o.drop_invalid,
                 "leave out rows whose time or value is not a number (or too large) and rows "
                 "whose time does not come after the row before, and say how many; without it "
                 "such rows are refused");
    app.add_flag("--force", o.force,
                 "import into a folder that holds results of an earlier record (b.out, "
                 "synth.out, refined.csv, ...): they are removed");
    add_time_unit_option(app, o.time_unit);
}

// The options of a delimited text: its columns, delimiter, decimal commas and sample rate.
// Returns --value's and --sigma's options, which --all-channels excludes.
std::pair<CLI::Option*, CLI::Option*> add_text_options(CLI::App& app, Options& o) {
    using namespace wavetrak;
    auto* time = app.add_option("--time", o.time_column,
                                "text: the time column, by header name or number from 1 "
                                "(default 1)")
                     ->option_text("COLUMN");
    auto* value = app.add_option("--value", o.value_column,
                                 "text: the value column, by name or number (default the 2nd, or "
                                 "the 1st with --sample-rate)")
                      ->option_text("COLUMN");
    app.add_option("--delimiter", o.delimiter,
                   "text: , ; tab or space (default: told from the first line)")
        ->option_text("C")
        ->check(CLI::IsMember({",", ";", "tab", "\t", "space", " "}));
    app.add_flag("--decimal-comma", o.decimal_comma,
                 "text: numbers are written with a decimal comma (0,25); the columns are then "
                 "split at tabs, semicolons or blanks, never at commas");
    app.add_option("--sample-rate", o.sample_rate, "text without a time column: samples per second")
        ->option_text("R")
        ->check(positive_check("--sample-rate", "a number of samples per second"))
        ->excludes(time);
    auto* sigma = app.add_option("--sigma", o.sigma_column,
                                 "text: the column of each point's standard deviation, by name "
                                 "or number, written to sigma.in beside b.in: b_wavetrak-refine "
                                 "and b_wavetrak-spectrum then weigh each point by 1/sigma^2")
                      ->option_text("COLUMN");
    // The pointers refer to options that the app owns, so they hold only while the app lives;
    // parse_options uses them before its app goes out of scope. The time option is not handed
    // back, because --all-channels still goes with a named time column.
    return {value, sigma};
}

// Gives a status when the program should end now and nothing when it should go on; run returns the
// status unchanged. Rules on a single option sit in its check, and options that cannot go together
// are declared with excludes. What is tested by hand after the parse depends on the values of two
// arguments at once.
std::optional<int> parse_options(int argc, char** argv, Options& o) {
    using namespace wavetrak;
    CLI::App app(
        std::string(
            "Makes a record folder for b_wavetrak (b.in, a.in as its copy, and with --propose a\n"
            "wavetrak.in) from an audio file (WAV, FLAC, Ogg, AIFF and the rest libsndfile reads)\n"
            "or from delimited text (CSV, TSV or blank-separated, with or without a header),\n"
            "told apart by the extension: a text ends in ") +
            text_extensions +
            " (any case).\n"
            "Rows before t = 0 (a logger's pre-trigger) are kept unless --start leaves them "
            "out.\n\n"
            "Examples:\n  b_wavetrak-import recording.wav --channel 2 --duration 4 -o r1\n"
            "  b_wavetrak-import log.csv --time t --value accel_x --demean --propose auto -o r2\n"
            "  b_wavetrak-import samples.txt --sample-rate 1000 -o r3\n"
            "  b_wavetrak-import messung.csv --decimal-comma --time Zeit --value Kraft -o r4\n",
        program);
    app.add_option("SOURCE", o.source, "the audio or text file")->required();
    app.add_option("-o,--output", o.output, "the record folder to make (or to fill)")
        ->required()
        ->option_text("DIR");
    auto* channel = app.add_option("--channel", o.channel, "audio: the channel, from 1 (default 1)")
                        ->option_text("N")
                        ->check(whole_number_check("--channel", 1));
    auto* mix = app.add_flag("--mix", o.mix, "audio: the mean of all channels")->excludes(channel);
    app.add_flag("--full-scale", o.full_scale,
                 "audio: integer samples as fractions of full scale, -1 to 1 (a 16-bit count "
                 "over 32768, a 32-bit one over 2^31), not as counts");
    app.add_option("--start", o.start,
                   "take the points from S seconds on (audio: from the file's "
                   "start; text: from that time)")
        ->option_text("S")
        ->check(positive_check("--start", "a time in seconds", true));
    app.add_option("--duration", o.duration, "take D seconds at most")
        ->option_text("D")
        ->check(positive_check("--duration", "a duration in seconds"));
    auto [value, sigma] = add_text_options(app, o);
    // Declared after the options it excludes, since it needs their pointers. One channel, a mix or
    // one value column contradicts importing them all, and a single sigma column could not serve
    // every column; run_all_channels accordingly loads its points without sigmas.
    app.add_flag(
           "--all-channels", o.all_channels,
           "a record folder for every channel (audio) or every column but the times "
           "(text): DIR/ch1, DIR/ch2, ..., on the same times, for b_wavetrak-refine "
           "--channels; with --propose, bands from the lines of all channels together go into "
           "each")
        ->excludes(channel)
        ->excludes(mix)
        ->excludes(value)
        ->excludes(sigma);
    app.add_flag("--demean", o.demean, "take out the mean");
    app.add_option("--detrend", o.detrend,
                   "take out the polynomial trend of degree D (0 to 5), as b_wavetrak-refine "
                   "--trend fits it")
        ->option_text("D")
        ->check(whole_number_check("--detrend", 0, 5));
    app.add_option("--every", o.every, "keep every Nth point (after --start and --duration)")
        ->option_text("N")
        ->check(whole_number_check("--every", 1));
    add_proposal_options(app, o);
    app.set_version_flag("--version", std::string(program) + " " + project_version);
    // A status here ends the program, so the tests below see only options that were parsed in
    // full.
    if (std::optional<int> status = parse_command_line(app, argc, argv)) return status;
    // With the comma as both delimiter and decimal point a row has no single reading: 0,25,1,5
    // might be two numbers or four. Where --delimiter was not given the string is empty, and the
    // test lets it through.
    if (o.decimal_comma && o.delimiter == ",") {
        std::fprintf(stderr,
                     "%s: --decimal-comma cannot go with --delimiter , (the comma is the decimal "
                     "point); give ; tab or space\nRun '%s --help' for usage.\n",
                     program, program);
        return 2;
    }
    // The kind of source is told from its name, so this is refused before the file is opened.
    if (!o.sigma_column.empty() && !is_text_source(o.source)) {
        std::fprintf(stderr,
                     "%s: --sigma takes a column of a delimited text; %s is read as audio, "
                     "which has none\nRun '%s --help' for usage.\n",
                     program, o.source.c_str(), program);
        return 2;
    }
    return std::nullopt;
}

// Translates the options into what the readers take, filling the audio half and the text half
// whatever the source is. The remedy texts name this program's own options, so that an error from
// the shared reader can tell the user what to add to the command.
wavetrak::ImportSource source_of(const Options& o) {
    wavetrak::ImportSource source;
    source.path = o.source;
    // The braces fill the members by position, so this list must follow their order. Without
    // --start the value is 0.0, the file's start.
    source.audio = {o.channel, o.mix, o.start.value_or(0.0), o.duration, o.full_scale};
    source.text.time_column = o.time_column;
    source.text.value_column = o.value_column;
    source.text.delimiter = wavetrak::delimiter_named(o.delimiter);
    source.text.sample_rate = o.sample_rate;
    // Works together with check_or_drop: an unreadable field that is read as NaN can get as far as
    // drop_unfit_points and be counted there. Without --drop-invalid such a row is to be refused
    // instead.
    source.text.unreadable_as_nan = o.drop_invalid;
    source.text.decimal_comma = o.decimal_comma;
    source.text.not_a_number_remedy = "mend the source, or leave such rows out with --drop-invalid";
    source.text.decimal_comma_remedy = "read it with --decimal-comma";
    // Needed beside the start value itself, where 0.0 stands both for a start of 0 and for none.
    source.start_given = o.start.has_value();
    return source;
}

// The points' check, as the other programs make it of b.in: refused with what is wrong where,
// or with --drop-invalid the unfit rows left out and counted.
wavetrak::Status check_or_drop(const Options& o, const wavetrak::ImportSource& source,
                               wavetrak::ImportedPoints& points) {
    using namespace wavetrak;
    if (!o.drop_invalid) {
        return check_imported_points(
            source, points, "; mend the source, or leave such rows out with --drop-invalid");
    }
    // The points are edited in place. Times, values and lines are handed over together, since
    // check_sigmas and sigmas_of_points later rely on each line number still belonging to its
    // point.
    const DroppedPoints dropped = drop_unfit_points(points.times, points.values, points.lines);
    // One message covers both counts, so either may be 0 in it: three repeated times and no bad
    // numbers give "left out 0 rows ..., and 3 at repeated or decreasing times".
    if (dropped.not_numbers + dropped.out_of_order > 0) {
        std::fprintf(stderr,
                     "%s: %s: left out %zu row%s whose time or value is not a number or too "
                     "large, and %zu at repeated or decreasing times\n",
                     program, o.source.c_str(), dropped.not_numbers,
                     dropped.not_numbers == 1 ? "" : "s", dropped.out_of_order);
    }
    return {};
}

// Into a folder that holds results of an earlier record only with --force, which removes them
// once the new record is written.
wavetrak::Status folder_free(const Options& o, const std::string& output) {
    // Asked before the source is read, so a refusal costs no work. With --force this only lets the
    // import through; the removal itself is left to write_folder.
    const std::vector<std::string> found = wavetrak::derived_files(output);
    if (found.empty() || o.force) return {};
    std::string names;
    // The separator goes before each name except the first: b.out and then synth.out give "b.out,
    // synth.out".
    for (const std::string& name : found) names += (names.empty() ? "" : ", ") + name;
    return wavetrak::Failure{
        output + " holds results of the record imported before (" + names +
        "): nothing written; import into a new folder, or add --force to replace the record and "
        "remove them"};
}

// --every, then the program's limit, said when it cuts.
void thin_and_cut(const Options& o, wavetrak::ImportedPoints& points) {
    // Thinning comes first so that the limit applies to what is left: a source with twice the
    // limit passes uncut with --every 2, where the other order would lose its second half.
    wavetrak::keep_every(points, o.every);
    const auto limit = static_cast<std::size_t>(wavetrak::max_points);
    if (points.times.size() > limit) {
        // Said before the resize, because it needs the times on both sides of the cut: index limit
        // - 1 is the last point kept, index limit the first one left out.
        std::fprintf(stderr,
                     "%s: %zu points, of which b_wavetrak reads %zu: kept the first %zu (%.9g to "
                     "%.9g s), left out the rest (%.9g to %.9g s); choose the stretch with "
                     "--start and --duration, or thin with --every N\n",
                     program, points.times.size(), limit, limit, points.times.front(),
                     points.times[limit - 1], points.times[limit], points.times.back());
        points.times.resize(limit);
        points.values.resize(limit);
    }
}

// --sigma's column of the source's rows.
wavetrak::Result<wavetrak::ImportedPoints> read_sigmas(const Options& o,
                                                       const wavetrak::ImportSource& source) {
    // A second reading of the same file with only the value column changed. Time column,
    // delimiter, start and duration stay the same, so the line numbers of the two readings can be
    // matched. Working on a copy leaves the caller's source as it was.
    wavetrak::ImportSource column = source;
    column.text.value_column = o.sigma_column;
    return read_import_source(column);
}

// Each kept point's standard deviation a positive number: refused with its line otherwise
// (--drop-invalid leaves out rows for their time or value only).
wavetrak::Status check_sigmas(const Options& o, const wavetrak::ImportedPoints& points,
                              std::span<const double> sigmas) {
    // An index equal to the size means that none was found unusable. A kept point for which
    // sigmas_of_points found no sigma arrives here as NaN, and is refused with its line like a
    // zero or negative one.
    const std::size_t i = wavetrak::first_unusable_sigma(sigmas);
    if (i == sigmas.size()) return {};
    return wavetrak::Failure{o.source + ": line " + std::to_string(points.lines[i]) +
                             ": the standard deviation (column " + o.sigma_column + ") is " +
                             wavetrak::number_text(sigmas[i]) +
                             ": each must be a positive number; mend the source"};
}

// The sigmas of the points kept, found by the line each was read from.
std::vector<double> sigmas_of_points(const wavetrak::ImportedPoints& points,
                                     const wavetrak::ImportedPoints& sigmas) {
    std::vector<double> kept;
    kept.reserve(points.lines.size());
    std::size_t j = 0;
    for (long line : points.lines) {
        while (j < sigmas.lines.size() && sigmas.lines[j] < line) ++j;
        // NaN marks a line without a sigma, so that it is refused later and no neighbour's value
        // is taken in its place.
        kept.push_back(j < sigmas.lines.size() && sigmas.lines[j] == line ? sigmas.values[j]
                                                                          : std::nan(""));
    }
    return kept;
}

// With --propose and --decay, one channel and no --start: the record from where its ring-down
// starts (the attack's end, where the envelope begins to fall), said where that is not its
// first point.
void from_ringdown_start(const Options& o, wavetrak::ImportedPoints& points) {
    // A given --start wins over the search. With --all-channels the folders must keep the same
    // times, while each channel could have a ring-down start of its own.
    if (o.propose.empty() || !o.decay || o.start || o.all_channels) return;
    const double start = wavetrak::ringdown_start(points.times, points.values);
    // Written as a negation so that a NaN start leaves the record alone too.
    if (!(start > points.times.front())) return;
    // The binary search needs rising times, which the check or the dropping before this call
    // provides. It finds the first point at or after start: with times 0, 1, 2, 3 and a start of
    // 2, first is 2, and the two points before it are erased.
    const auto first = static_cast<std::ptrdiff_t>(
        std::lower_bound(points.times.begin(), points.times.end(), start) - points.times.begin());
    points.times.erase(points.times.begin(), points.times.begin() + first);
    points.values.erase(points.values.begin(), points.values.begin() + first);
    // The line numbers may be empty while the times are not; erasing `first` elements from an
    // empty vector would run past its end.
    if (!points.lines.empty())
        points.lines.erase(points.lines.begin(), points.lines.begin() + first);
    std::fprintf(stderr,
                 "%s: the ring-down starts at %.9g %s, where the envelope begins to fall: the "
                 "record is taken from there (--start with the time to take it from keeps the "
                 "attack)\n",
                 program, start, o.time_unit.c_str());
}

// A channel's points as imported: as read, the values to write, and their sigmas.
struct Loaded {
    // Its values keep their mean and trend. The copy in the next member is what gets written to
    // the folder and searched for lines.
    wavetrak::ImportedPoints points;
    std::vector<double> values;  // less the mean or the trend asked for
    // Empty without --sigma, which makes write_folder remove an earlier sigma.in.
    std::vector<double> sigmas;  // with --sigma, each kept point's standard deviation
};

// A channel's points read from its source, checked (or, with --drop-invalid, rid of unfit
// rows), thinned and cut to the program's limit; with `with_sigmas` and --sigma, each kept
// point's standard deviation.
wavetrak::Result<Loaded> load_points(const Options& o, const wavetrak::ImportSource& source,
                                     bool with_sigmas = false) {
    using namespace wavetrak;
    Result<ImportedPoints> read = read_import_source(source);
    if (!read) return Failure{read.error()};
    Loaded loaded{std::move(*read), {}, {}};
    ImportedPoints& points = loaded.points;
    // Read before any row is dropped, and matched by line number once the points have been
    // trimmed. Without --sigma this is a successful but empty result, which the test on its values
    // further down takes as "no sigmas".
    const Result<ImportedPoints> sigma_points = with_sigmas && !o.sigma_column.empty()
                                                    ? read_sigmas(o, source)
                                                    : Result<ImportedPoints>(ImportedPoints{});
    if (!sigma_points) return Failure{sigma_points.error()};
    // Has to come before the ring-down search and the thinning, which expect rising times and
    // values that are numbers.
    if (Status checked = check_or_drop(o, source, points); !checked)
        return Failure{checked.error()};
    // The ring-down cut goes before the thinning, so that the program's limit is spent on the part
    // that is kept and not on the attack.
    from_ringdown_start(o, points);
    thin_and_cut(o, points);
    // The sigmas are checked only after the unfit rows are gone, so a bad sigma on a row that
    // --drop-invalid left out does not stop the import.
    if (!sigma_points->values.empty()) {
        loaded.sigmas = sigmas_of_points(points, *sigma_points);
        if (Status usable = check_sigmas(o, points, loaded.sigmas); !usable)
            return Failure{usable.error()};
    }
    // Tested after all the cuts, as each of them may leave too few: three rows with --every 5
    // cannot leave two. One point has no time span, and the later steps take the span from the
    // first and last time.
    if (points.times.size() < 2) {
        return Failure{o.source + ": " + std::to_string(points.times.size()) +
                       " point: a record needs at least 2"};
    }
    // --detrend wins where both options are given. --demean is the same operation at degree 0, the
    // constant alone, so the two share one function.
    loaded.values = o.detrend >= 0 ? detrended(points.times, points.values, o.detrend)
                    : o.demean     ? detrended(points.times, points.values, 0)
                                   : points.values;
    return loaded;
}

// What --propose extracts, in the model the options choose.
wavetrak::ExtractOptions extract_options(const Options& o) {
    wavetrak::ExtractOptions extract;
    extract.automatic = o.propose == "auto";
    // For auto the count is a ceiling, and the significance level decides how many lines are
    // taken; --propose 3 gives a count of 3. stoi relies on peak_count_check having let through
    // only a number or auto.
    extract.count = extract.automatic ? wavetrak::max_cases : std::stoi(o.propose);
    extract.decay = o.decay;
    // A detrend of -1, not given, becomes 0, the offset alone. With --detrend 2 the lines are
    // fitted jointly with a trend of degree 2, although that trend was already taken out of the
    // values: the part of it that the lines had disturbed can then still be corrected.
    extract.trend = std::max(o.detrend, 0);
    extract.fap_level = o.fap;
    extract.max_iterations = o.max_iterations;
    return extract;
}

// The lines of --propose in one record, each point weighted by 1/sigma^2 where --sigma gives
// its sigma.
wavetrak::Result<wavetrak::Proposal> lines_of(const Options& o,
                                              const wavetrak::ImportedPoints& points,
                                              const std::vector<double>& values,
                                              std::span<const double> sigmas) {
    wavetrak::WorkerPool pool(wavetrak::WorkerPool::all_cpus);
    wavetrak::ExtractOptions extract = extract_options(o);
    // The span only refers to the caller's vector, which must live until the extraction is done.
    // It is empty without --sigma.
    extract.sigmas = sigmas;
    return wavetrak::propose_lines(points.times, values, extract, pool,
                                   wavetrak::frequency_unit(o.time_unit));
}

// How the lines were found where that is worth saying, the hint for a ring-down read as steady
// tones, then the lines' bands; why not where there is none to propose.
wavetrak::Result<std::vector<wavetrak::Band>> bands_of(const Options& o,
                                                       const wavetrak::Proposal& proposal,
                                                       double span) {
    using namespace wavetrak;
    // Said before the bands are looked at, so that the remarks reach the user even where there is
    // no band and the import fails.
    for (const std::string& line : proposal_lines_to_say(proposal, {}, frequency_unit(o.time_unit)))
        std::fprintf(stderr, "%s: %s\n", program, line.c_str());
    const std::vector<ExtractedLine>& lines = proposal.lines;
    std::vector<Band> bands;
    bands.reserve(lines.size());
    for (const ExtractedLine& line : lines) bands.push_back(line.band);
    // The hint concerns damped lines that were extracted as steady tones, so it has no place with
    // --decay. It is also left out where the proposal already carries misfits of its own to
    // report.
    const std::string hint = o.decay || !proposal.misfits.empty()
                                 ? std::string()
                                 : side_line_hint(lines, span, frequency_unit(o.time_unit));
    if (!hint.empty()) std::fprintf(stderr, "%s: %s\n", program, hint.c_str());
    // An empty list must not be passed on as a success: write_folder takes it to mean that nothing
    // was proposed, and would leave an old wavetrak.in in place.
    if (!bands.empty()) return bands;
    return Failure{o.source + (o.propose == "auto"
                                   ? ": no line is significant (false-alarm probability at most " +
                                         number_text(o.fap) + " and S/N 4 or more)"
                                   : ": no peak to propose a band around")};
}

// sigma.in with the points' standard deviations, or, without them, an earlier record's removed:
// they are not this record's.
wavetrak::Status write_or_remove_sigmas(const std::string& output, std::span<const double> sigmas) {
    const std::filesystem::path path = std::filesystem::path(output) / wavetrak::sigma_file_name;
    // The refinement weighs the points by whatever sigma.in lies beside b.in, so one left from an
    // earlier record would weigh these points wrongly.
    if (!sigmas.empty()) return wavetrak::write_sigma_file(path, sigmas);
    std::error_code failed;
    // Removing a file that is not there sets no error code, so a new folder passes here.
    std::filesystem::remove(path, failed);
    if (!failed) return {};
    return wavetrak::Failure{path.string() + ": cannot be removed (" + failed.message() + ")"};
}

// The record folder written (and the derived files of an earlier record removed), and said.
// A folder of one channel of many holds the channel's name (channel.txt); a record of its own
// none, so that an earlier record's name does not stay.
int write_folder(const Options& o, const std::string& output, const Loaded& loaded,
                 const std::vector<wavetrak::Band>& bands, const std::string& channel_name = "") {
    using namespace wavetrak;
    const ImportedPoints& points = loaded.points;
    const std::span<const double> sigmas = loaded.sigmas;
    // Each step only where the one before was done.
    Status done = write_record_folder(output, points.times, loaded.values, o.trials, bands);
    // The old results go only once the new record is written, so a failed write does not cost
    // them. If they stayed after it, they would lie beside a b.in they were not made from.
    if (done) done = remove_derived_files(output);
    if (done) done = write_channel_name(output, channel_name);
    if (done) done = write_or_remove_sigmas(output, sigmas);
    if (!done) return fail(done.error());
    // Only a remark: the status stays 0. With proposed bands the file has just been written for
    // this record, and there is nothing to warn about.
    if (bands.empty() && std::filesystem::exists(std::filesystem::path(output) / "wavetrak.in")) {
        std::fprintf(stderr,
                     "%s: %s/wavetrak.in is kept as it was: check that its bands suit the new "
                     "record, or propose new ones with --propose\n",
                     program, output.c_str());
    }
    // The strings put together inside the arguments live until the whole call has ended, so their
    // c_str() pointers hold. Moved into a const char* variable before the call, they would dangle.
    std::printf("%s: %zu points from %.9g to %.9g %s (%s)%s%s\n", output.c_str(),
                points.times.size(), points.times.front(), points.times.back(), o.time_unit.c_str(),
                points.what.c_str(),
                o.detrend >= 0 ? (", less the trend of degree " + std::to_string(o.detrend)).c_str()
                : o.demean     ? ", less the mean"
                               : "",
                bands.empty() ? ""
                              : (", " + std::to_string(bands.size()) +
                                 (bands.size() == 1 ? " band" : " bands") + " proposed")
                                    .c_str());
    // The test also guards min_element and max_element, whose result must not be dereferenced for
    // an empty range.
    if (!sigmas.empty()) {
        std::printf("%s/%s: the standard deviation of each point (column %s), from %.6g to %.6g\n",
                    output.c_str(), sigma_file_name, o.sigma_column.c_str(),
                    *std::min_element(sigmas.begin(), sigmas.end()),
                    *std::max_element(sigmas.begin(), sigmas.end()));
    }
    return 0;
}

// Every channel into a folder of its own. Each is read and checked before any is written; with
// --propose the lines are extracted in all channels together, and their bands go into every
// folder.
int run_all_channels(const Options& o) {
    using namespace wavetrak;
    // One source per channel. Its position gives the folder's number, from ch1, and its name goes
    // into channel.txt.
    const Result<std::vector<ImportSource>> sources = channel_sources(source_of(o));
    if (!sources) return fail(sources.error());
    std::vector<Loaded> loaded;
    std::vector<std::string> outputs;
    std::vector<ChannelPoints> channels;
    // Room for every channel is taken at once, so that the elements of loaded stay where they are
    // while channels is built from them.
    loaded.reserve(sources->size());
    outputs.reserve(sources->size());
    channels.reserve(sources->size());
    for (std::size_t c = 0; c < sources->size(); ++c) {
        outputs.push_back(
            (std::filesystem::path(o.output) / ("ch" + std::to_string(c + 1))).string());
        // Tested before this channel is read, which spares the reading where only --force is
        // missing.
        if (Status free = folder_free(o, outputs[c]); !free) return fail(free.error());
        Result<Loaded> channel = load_points(o, (*sources)[c]);
        if (!channel) return fail(channel.error());
        loaded.push_back(std::move(*channel));
        channels.push_back({loaded[c].points.times, loaded[c].values});
    }
    std::vector<Band> bands;
    bool converged = true;
    if (!o.propose.empty()) {
        WorkerPool pool(WorkerPool::all_cpus);
        // The first channel's times stand for all, since the channels share them. In the joint
        // case only their span is used here.
        const std::vector<double>& times = loaded[0].points.times;
        // The joint extraction is for two channels or more; a source with a single one is proposed
        // for like a plain import.
        const Result<Proposal> proposal =
            channels.size() > 1 ? propose_channel_lines(channels, extract_options(o), pool)
                                : propose_lines(times, loaded[0].values, extract_options(o), pool,
                                                frequency_unit(o.time_unit));
        if (!proposal) return fail(o.source + ": no band can be proposed: " + proposal.error());
        Result<std::vector<Band>> proposed = bands_of(o, *proposal, times.back() - times.front());
        if (!proposed) return fail(proposed.error());
        bands = std::move(*proposed);
        // A proposal that did not converge is still written to the folders; it shows in the exit
        // status at the end.
        converged = proposal->converged;
    }
    for (std::size_t c = 0; c < sources->size(); ++c) {
        // A failed write ends the loop, with the folders of the channels before it already
        // written.
        if (int status = write_folder(o, outputs[c], loaded[c], bands, (*sources)[c].name);
            status != 0)
            return status;
    }
    // Printed text may still sit in a buffer, so an error such as a full disk can show up only at
    // the flush. Without this test the program would end with 0 although its summary was lost.
    if (std::fflush(stdout) != 0) return fail("standard output cannot be written");
    return converged ? 0 : unconverged_status;
}

// Imports a single record, or hands over to run_all_channels. Without --propose the bands, the
// model and the converged flag keep their defaults, so one path of writing serves both cases: no
// bands leaves wavetrak.in alone, no model removes proposal.csv, and the status is 0.
int run(int argc, char** argv) {
    using namespace wavetrak;
    Options o;
    if (const std::optional<int> status = parse_options(argc, argv, o)) return *status;
    if (o.all_channels) return run_all_channels(o);
    if (Status free = folder_free(o, o.output); !free) return fail(free.error());
    const Result<Loaded> loaded = load_points(o, source_of(o), true);
    if (!loaded) return fail(loaded.error());
    const std::vector<double>& times = loaded->points.times;
    std::vector<Band> bands;
    std::optional<RefinedModel> proposed_model;
    bool converged = true;
    if (!o.propose.empty() && !loaded->sigmas.empty()) {
        std::fprintf(stderr, "%s: the proposal weighs each point by 1/sigma^2 (column %s)\n",
                     program, o.sigma_column.c_str());
    }
    if (!o.propose.empty()) {
        const Result<Proposal> proposal =
            lines_of(o, loaded->points, loaded->values, loaded->sigmas);
        if (!proposal) return fail(o.source + ": no band can be proposed: " + proposal.error());
        // The span from the first to the last time goes along for the hint on side lines, which
        // needs the record's length.
        Result<std::vector<Band>> proposed = bands_of(o, *proposal, times.back() - times.front());
        if (!proposed) return fail(proposed.error());
        bands = std::move(*proposed);
        converged = proposal->converged;
        proposed_model = proposal_model(*proposal, o.decay, times.front());
    }
    if (int status = write_folder(o, o.output, *loaded, bands); status != 0) return status;
    // The proposal's whole model beside its bands, for the refinement to start from; none
    // where nothing was proposed.
    const std::filesystem::path folder(o.output);
    if (proposed_model) {
        // Taken from the files on disk, so write_folder must have written b.in and wavetrak.in by
        // now. It ties the proposal to them, so that a proposal.csv can later be told from one
        // that belongs to another record or other bands.
        proposed_model->inputs = proposal_fingerprint(folder / "b.in", folder / "wavetrak.in");
        if (Status written = write_refined_csv(folder / proposal_csv_name, *proposed_model);
            !written)
            return fail(written.error());
    } else {
        // A missing file is no error, and the record itself is already written, so the outcome of
        // the removal does not change the status.
        std::error_code ignored;
        std::filesystem::remove(folder / proposal_csv_name, ignored);
    }
    if (std::fflush(stdout) != 0) return fail("standard output cannot be written");
    // The folder is complete either way; the other status lets a script notice that the last joint
    // fit of the lines did not settle.
    return converged ? 0 : unconverged_status;
}

}  // namespace

// run returns its status and does not call exit, so the worker pools and other locals are
// destroyed before the program ends.
int main(int argc, char** argv) {
    return wavetrak::run_guarded(program, [&] { return run(argc, argv); });
}
