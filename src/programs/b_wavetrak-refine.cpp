/*
 * Fits the components found by b_wavetrak jointly to the record by least squares and writes the
 * refined values. For one folder, run takes a fingerprint of the inputs, reads and checks them,
 * chooses the start, fits, judges, reports and then writes. run_channels follows the same path for
 * several folders that share their frequencies, and adds tables of the modes in the first. The
 * names of the results are chosen just before writing, so that a fit that did not converge does
 * not replace a converged one of the same data. Nothing is written until a fit has come back.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/modes_csv.h"
#include "formats/record_folder.h"
#include "formats/record_writer.h"
#include "formats/refined_csv.h"
#include "formats/run_files.h"
#include "formats/sigma_file.h"
#include "identify/adequacy.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "programs/refine_report.h"
#include "refine/channels_refine.h"
#include "refine/starts.h"

namespace {

// Reports under this program's name and gives the status to return, so that a refusal takes a
// single return statement.
int fail(const std::string& message) {
    return wavetrak::report_failure("b_wavetrak-refine", message);
}

// The refine member goes to the fit, the others steer this program. It is completed in stages: the
// parser fills some members directly, parse_options derives the offset, epoch and frequency unit
// afterwards, and run adds the sigmas once the folder is read.
struct Options {
    std::string directory = ".";
    wavetrak::RefineOptions refine;
    std::string time_unit = "s";
    bool check = false;
    std::vector<std::string> channels;  // record folders fitted together, the reference first
};

// The exit status when the program should end now (help, version, a usage error), nothing
// to go on.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    using namespace wavetrak;
    CLI::App app(
        "Refines a finished b_wavetrak run: fits every component's amplitude, frequency and phase\n"
        "and a constant offset jointly by least squares to b.in, starting from b.out, and gives\n"
        "their standard deviations. Writes refined.csv, and refined_synth.out and\n"
        "refined_error.out at a.in's times when a.in is there.\n\n"
        "Example:\n  b_wavetrak && b_wavetrak-refine\n  b_wavetrak-refine --hold-frequencies "
        "runs/r17\n  b_wavetrak-refine --epoch 1900 --time-unit year sunspots\n",
        "b_wavetrak-refine");
    // Parsed into a local because RefineOptions holds the opposite, offset; it is turned round
    // after the parse.
    bool no_offset = false;
    auto* directory =
        app.add_option("DIRECTORY", options.directory,
                       "the run's directory, holding wavetrak.in, b.in and b.out (default: .)");
    // A single folder is accepted by the parser on purpose of the count, 1 or more, so that this
    // case gets its own message below in place of a general usage error.
    app.add_option("--channels", options.channels,
                   "fit the channels of one test together: one record folder (b.in) per channel, "
                   "the first holding the search's wavetrak.in and b.out; each mode gets one "
                   "frequency (and decay) for all channels and an amplitude and phase in each. "
                   "Writes refined.csv in every folder, modes.csv (the shared values and each "
                   "mode's shape against the first channel) and mac.csv in the first")
        ->option_text("DIR1 DIR2 ...")
        ->expected(1, -1)
        ->excludes(directory);
    app.add_flag("--hold-frequencies", options.refine.hold_frequencies,
                 "keep the search's frequencies; fit amplitudes, phases and the offset only");
    app.add_flag("--no-offset", no_offset, "fit no constant offset");
    app.add_flag("--decay", options.refine.decay,
                 "fit each component as a damped mode, amp exp(-lambda (t - t0)) "
                 "sin(...), with its decay rate, damping ratio and quality factor; "
                 "t0 the epoch, or the record's start");
    auto* harmonics =
        app.add_option("--harmonics", options.refine.harmonics,
                       "make the first component a fundamental f0 with harmonics at 2 f0 .. N f0 "
                       "(each its own amplitude and phase, and with --decay its own decay; their "
                       "frequencies tied to f0), fitted with the rest; refined.csv then has a "
                       "column harmonic")
            ->option_text("N")
            ->check(whole_number_check("--harmonics", 2, max_harmonics))
            ->excludes("--channels");
    // Needs --harmonics, since B describes how partials stray from n f0, and it cannot be fitted
    // while the frequencies are held. With B = 0.001 and n = 10 the factor is sqrt(1.1), so that
    // partial lies about 4.9 % above 10 f0.
    app.add_flag("--stiff", options.refine.stiff,
                 "with --harmonics: a stiff string's partials, n f0 sqrt(1 + B n^2), its "
                 "stiffness B fitted with f0 and the rest")
        ->needs(harmonics)
        ->excludes("--hold-frequencies");
    // x runs from -1 at the record's start to 1 at its end, which keeps its powers within -1 to 1
    // whatever the time unit. For times from 10 to 30, t_mid is 20 and T / 2 is 10, so t = 25
    // gives x = 0.5.
    app.add_option("--trend", options.refine.trend,
                   "fit a polynomial trend of degree D (0 to 5) in x = (t - t_mid) / (T / 2) "
                   "besides the offset (default 0: the offset alone)")
        ->option_text("D")
        ->check(whole_number_check("--trend", 0, 5));
    // Optional so that --epoch 0 can be told from no epoch. The phases refer to t = 0 in both
    // cases, but with --decay a given epoch is also t0, which is otherwise the record's start.
    std::optional<double> epoch;
    app.add_option("--epoch", epoch,
                   "give the phases (and their deviations) at t = T0 instead of t = 0, such as "
                   "the middle of the record; the model is the same")
        ->option_text("T0");
    add_time_unit_option(app, options.time_unit);
    add_fap_option(app, options.refine.fap_level);
    add_max_iterations_option(app, options.refine.max_iterations,
                              "give up after N iterations (default 200); a fit that has not "
                              "converged by then ends with status 3");
    auto* check =
        app.add_flag("--check", options.check,
                     "fit nothing: say whether the refined.csv in DIRECTORY was made from the b.in "
                     "and b.out beside it (status 0) or not (status 1, and why)");
    app.set_version_flag("--version", std::string("b_wavetrak-refine ") + project_version);
    // --check looks at the refined.csv of one DIRECTORY and fits nothing, so a list of channels
    // has no meaning for it.
    check->excludes("--channels");
    if (const std::optional<int> status = parse_command_line(app, argc, argv)) return *status;
    // One channel has nothing to share its frequencies with, so it is turned away here and not
    // sent through the joint fit.
    if (options.channels.size() == 1)
        return refuse_one_channel("b_wavetrak-refine", "b_wavetrak-refine", options.channels[0]);
    // These are set only now because the parser fills the locals and the time unit during the
    // parse; taken earlier, they would hold the defaults.
    options.refine.offset = !no_offset;
    options.refine.has_epoch = epoch.has_value();
    options.refine.epoch = epoch.value_or(0.0);
    options.refine.frequency_unit = frequency_unit(options.time_unit);
    return std::nullopt;
}

// The names a fit's results are written under: refined.csv, refined_synth.out, ..., or, for a
// fit that did not converge beside a converged one of the same data, refined_unconverged.csv,
// refined_unconverged_synth.out, ..., so that the converged one stays.
struct ResultNames {
    // Stems without an ending: write_results and run_channels add .csv, _synth.out and _error.out.
    std::string refined = "refined";
    std::string modes = "modes";
    std::string mac = "mac";
    static ResultNames unconverged() {
        return {"refined_unconverged", "modes_unconverged", "mac_unconverged"};
    }
    // Told from the first stem alone, so the two sets of names must keep different values there.
    bool kept_aside() const { return refined != "refined"; }
};

// refined.csv, and where a.in is there the refined synthesis and error at its times. A
// converged fit removes what an unconverged one left aside.
int write_results(const std::filesystem::path& dir, const wavetrak::RunFiles& files,
                  const wavetrak::RefineResult& result, wavetrak::WorkerPool& pool,
                  const ResultNames& names = {}) {
    using namespace wavetrak;
    // The table goes first: where it cannot be written, the files set aside earlier are left
    // alone.
    if (Status written = write_refined_csv(dir / (names.refined + ".csv"), result); !written)
        return fail(written.error());
    // The test is on the names, not on convergence. A fit that did not converge, with no converged
    // one to protect, also takes the plain names and clears what was set aside, so that two
    // unconverged results do not lie side by side.
    if (!names.kept_aside()) {
        const ResultNames aside = ResultNames::unconverged();
        for (const std::string& name :
             {aside.refined + ".csv", aside.refined + "_synth.out", aside.refined + "_error.out",
              aside.modes + ".csv", aside.mac + ".csv"}) {
            // A file that is not there sets no error. Other errors are passed over as well, since
            // refined.csv is already in place.
            std::error_code ignored;
            std::filesystem::remove(dir / name, ignored);
        }
    }
    // Without a.in there are no times to evaluate the model at, and refined.csv alone is the whole
    // result.
    if (!files.has_reference) return 0;
    std::span<const double> times = files.reference_times();
    std::vector<double> synth(times.size()), misfit(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        synth[i] = refined_value(result, times[i]);
        // Reference less model, so up to rounding the value columns of the two files add up to
        // a.in's values.
        misfit[i] = files.reference_values()[i] - synth[i];
    }
    // The spans only refer to times, synth and misfit, which must live until both files are
    // written.
    const std::span<const double> synth_columns[] = {times, synth};
    const std::span<const double> error_columns[] = {times, misfit};
    auto run_jobs = pool.runner();
    Status written =
        write_column_file(dir / (names.refined + "_synth.out"), synth_columns, run_jobs);
    if (written)
        written = write_column_file(dir / (names.refined + "_error.out"), error_columns, run_jobs);
    return written ? 0 : fail(written.error());
}

// A channel's b.in, read as the program reads it, but taken only whole: where the reader stops
// before the end of the file (a "nan", a stray word), its remark is the refusal, for a channel
// cut short there (its last point even one the file does not hold) would be fitted as if whole.
wavetrak::Status read_whole_signal(wavetrak::RunFiles& files, const std::filesystem::path& dir) {
    // The reader prints its remarks to a FILE and may still succeed, so they are caught in a
    // memory stream to be looked at afterwards. Any remark counts as a refusal here, even where
    // the reader itself reports success.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* remarks = open_memstream(&buffer, &size);
    // Without a stream the remarks cannot be caught; the reading then goes on with them sent to
    // the usual file.
    if (remarks == nullptr) return wavetrak::read_signal_file(files, dir);
    std::FILE* usual = files.diagnostics.file;
    files.diagnostics.file = remarks;
    wavetrak::Status read = wavetrak::read_signal_file(files, dir);
    // Put back before the stream is closed: files belongs to the caller, and later readers print
    // through the same pointer, which would otherwise refer to a closed stream.
    files.diagnostics.file = usual;
    // buffer and size are certain only after a flush or a close, so the close must come before the
    // string is built. The buffer then belongs to this function, which copies and frees it.
    std::fclose(remarks);
    std::string remark(buffer, size);
    std::free(buffer);
    if (!read || remark.empty()) return read;
    // The reader's remark begins with the program's name, which fail is given again for the whole
    // message; left in, it would be read twice. The closing newlines go too, so that the sentence
    // can be continued.
    const std::string lead = std::string(files.diagnostics.program) + ": ";
    if (remark.rfind(lead, 0) == 0) remark.erase(0, lead.size());
    while (!remark.empty() && remark.back() == '\n') remark.pop_back();
    return wavetrak::Failure{remark + "; a channel is fitted only whole: mend its b.in"};
}

// A channel's folder read and checked: b.in (and a.in where it is there); for the first, the
// reference, also the search's wavetrak.in and b.out, which must be of its b.in.
wavetrak::Status read_channel(const std::filesystem::path& dir, bool reference,
                              wavetrak::RunFiles& files) {
    using namespace wavetrak;
    if (Status folder = check_directory(dir); !folder) return folder;
    // Only the reference carries a search, so the other folders need no wavetrak.in or b.out.
    // Testing here, ahead of the readers, lets the message say which program to run and where.
    for (const char* name : {"wavetrak.in", "b.out"}) {
        if (reference && !std::filesystem::exists(dir / name)) {
            return Failure{(dir / name).string() + ": no such file: the joint fit starts from " +
                           "b_wavetrak's fit of the first channel (the reference); run b_wavetrak "
                           "in " +
                           dir.string() + " first"};
        }
    }
    // Each step only where the one before was done.
    Status done = reference ? read_parameter_file(files, dir, Need::required) : Status{};
    if (done) done = read_whole_signal(files, dir);
    if (done) done = check_signal(files, dir);
    if (done && reference) done = read_component_file(files, dir, Need::required);
    // Needs the number of cases from wavetrak.in as well as b.out, so it follows both readings. A
    // b.out of another record would give the joint fit a start that has nothing to do with this
    // one.
    if (done && reference) done = check_fit_current(files, dir, files.parameters.n_cases());
    // Done for every channel, not just the reference, since write_results adds a synthesis in each
    // folder that has an a.in.
    if (done) done = read_reference_file(files, dir);
    return done;
}

// The channels of one test share a clock: a channel whose times are of another unit or another
// test is refused, naming both files.
wavetrak::Status check_same_clock(const std::vector<std::filesystem::path>& dirs,
                                  const std::vector<std::unique_ptr<wavetrak::RunFiles>>& files,
                                  std::span<const wavetrak::ChannelPoints> points) {
    const std::span<const double> ref = files[0]->times();
    // The result counts from 1 so that 0 can mean that all channels agree: a 2 stands for the
    // second folder, dirs[1].
    if (const std::size_t off = wavetrak::channel_off_the_clock(points); off > 0) {
        const std::size_t c = off - 1;
        const std::span<const double> t = files[c]->times();
        // snprintf keeps the text within the 400 bytes, so very long paths shorten the message and
        // do not overrun the array.
        char text[400];
        std::snprintf(text, sizeof text,
                      "%s: its times run from %.8g to %.8g, those of %s from %.8g to %.8g: the "
                      "channels of one test share a clock; give every channel's times in the "
                      "same unit and from the same start",
                      (dirs[c] / "b.in").c_str(), t.front(), t.back(), (dirs[0] / "b.in").c_str(),
                      ref.front(), ref.back());
        return wavetrak::Failure{text};
    }
    return {};
}

// Whether the values of a record fall away as a ring-down does: the RMS of its last third
// (about the whole record's mean) under a third of its first third's. Steady tones fit such a
// record poorly; the hint then names --decay.
bool rings_down(std::span<const double> values) {
    const std::size_t n = values.size(), third = n / 3;
    // Fewer than 12 points leave less than 4 in a third, too few to compare, and the answer is no.
    // This also keeps an empty record away from the division by n.
    if (third < 4) return false;
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(n);
    double first = 0.0, last = 0.0;
    // The last third is counted from the end, and a remainder falls in the middle: with n = 14 a
    // third is 4, the sums cover 0 to 3 and 10 to 13, and 4 to 9 are left out.
    for (std::size_t i = 0; i < third; ++i) {
        first += (values[i] - mean) * (values[i] - mean);
        last += (values[n - third + i] - mean) * (values[n - third + i] - mean);
    }
    // Both sums hold the same number of squares, so a third in RMS is a ninth here, and no root is
    // needed. With first = 90 a last of 9 passes and one of 10 does not. A constant record gives
    // equal sums and so a no.
    return last < first / 9.0;
}

// Only a remark on standard error; it changes neither the fit nor the status. With --decay the
// model can already fall away, so nothing is said. run_channels asks about the first channel only.
void hint_decay(const wavetrak::RefineOptions& options, std::span<const double> values,
                const std::string& record) {
    if (options.decay || !rings_down(values)) return;
    std::fprintf(stderr,
                 "b_wavetrak-refine: %s rings down (its last third's RMS is under a third of its "
                 "first's): steady tones cannot fit a decay, so their deviations and ratings are "
                 "of a wrong model; refine it with --decay\n",
                 record.c_str());
}

// Whether the fit's results go aside: a fit that did not converge never replaces a converged
// refined.csv made from the same b.in and b.out in any of `dirs`.
ResultNames result_names(bool converged, const std::vector<std::filesystem::path>& dirs) {
    using namespace wavetrak;
    if (converged) return {};
    for (const std::filesystem::path& dir : dirs) {
        const Result<RefinedModel> earlier = read_refined_csv_of(dir);
        // A refined.csv that is missing, unreadable or made from other inputs has nothing to
        // protect, so its folder is passed over.
        if (!earlier) continue;
        // A single marked component makes the earlier fit an unconverged one. The mark is found by
        // its exact text, so this string must stay the same as the note that the fit writes.
        const bool earlier_converged = std::none_of(
            earlier->components.begin(), earlier->components.end(), [](const RefinedComponent& c) {
                return std::find(c.notes.begin(), c.notes.end(), "not converged") != c.notes.end();
            });
        // One converged fit in one folder is enough to set the names aside for all of them, so
        // that the files of a joint fit bear the same names in every folder.
        if (earlier_converged) return ResultNames::unconverged();
    }
    return {};
}

// The closing word of a fit that did not converge: status 3.
int not_converged(const char* what, int iterations, const ResultNames& names,
                  const std::vector<std::filesystem::path>& dirs) {
    std::fprintf(stderr,
                 "b_wavetrak-refine: %s did not converge in %d iterations; the results are "
                 "written and marked as such, unrated (try more iterations with "
                 "--max-iterations, or fewer components)",
                 what, iterations);
    // More than one entry in dirs means a joint fit, whose message also names the table of modes.
    // The newline is printed last, after this optional part, so the message stays on one line
    // either way.
    if (names.kept_aside()) {
        std::fprintf(stderr,
                     " beside the converged fit made before from the same b.in and b.out, which "
                     "is kept: %s.csv%s hold%s this one",
                     names.refined.c_str(),
                     dirs.size() > 1 ? " (in every folder) and modes_unconverged.csv" : "",
                     dirs.size() > 1 ? "" : "s");
    }
    std::fputs("\n", stderr);
    return wavetrak::unconverged_status;
}

// The joint fit of the channels given by --channels: refined.csv (and the refined synthesis
// where a.in is there) in every folder, modes.csv and mac.csv in the first.
int run_channels(const Options& options) {
    using namespace wavetrak;
    std::vector<std::filesystem::path> dirs(options.channels.begin(), options.channels.end());
    std::vector<std::unique_ptr<RunFiles>> files;
    std::vector<std::string> inputs;
    std::vector<ChannelPoints> points;
    // A folder given twice would count as two channels with the same data, so this is tested
    // before anything is read.
    if (Status distinct = check_distinct_folders(dirs); !distinct) return fail(distinct.error());
    for (std::size_t c = 0; c < dirs.size(); ++c) {
        say_sigmas_left_out("b_wavetrak-refine", dirs[c], "the joint fit of channels");
        // Taken before the channel is read, as in run, and kept in the order of dirs until the
        // results are written.
        inputs.push_back(inputs_fingerprint(dirs[c]));
        // Held through a pointer so that each RunFiles stays at its address while the vector
        // grows, and what its times() and values() refer to stays good for the fit.
        files.push_back(std::make_unique<RunFiles>("b_wavetrak-refine"));
        if (Status read = read_channel(dirs[c], c == 0, *files.back()); !read)
            return fail(read.error());
        points.push_back({files.back()->times(), files.back()->values()});
    }
    // Only possible once every channel is read, since the others are compared with the first.
    // Without a common clock one shared frequency would mean different things in different
    // channels.
    if (Status clock = check_same_clock(dirs, files, points); !clock) return fail(clock.error());
    hint_decay(options.refine, points[0].values, (dirs[0] / "b.in").string());
    WorkerPool pool(default_thread_count());
    // The start and the bands come from the first folder's search alone; for the other channels
    // the fit has to find the amplitudes and phases itself.
    Result<ChannelsResult> fitted =
        refine_channels(points, search_start(files[0]->components()), files[0]->parameters.bands,
                        options.refine, pool);
    if (!fitted) return fail(fitted.error());
    ChannelsResult& result = *fitted;
    judge_channels(result, points, options.refine, pool);
    for (const std::filesystem::path& dir : dirs) {
        result.modes.channels.push_back(dir.string());
        // A folder without a channel name goes by its path, so that names keeps one entry for each
        // entry in channels, in the same order.
        const std::string name = read_channel_name(dir);
        result.modes.names.push_back(name.empty() ? dir.string() : name);
    }
    print_channel_modes(stdout, result, options.refine, options.time_unit);
    // Chosen once for all folders and before the first write, because write_results may replace
    // the very refined.csv that this looks at.
    const ResultNames names = result_names(result.converged(), dirs);
    for (std::size_t c = 0; c < dirs.size(); ++c) {
        result.channels[c].inputs = inputs[c];
        if (int status = write_results(dirs[c], *files[c], result.channels[c], pool, names);
            status != 0)
            return status;
    }
    Status written = write_modes_csv(dirs[0] / (names.modes + ".csv"), result.modes);
    if (written) written = write_mac_csv(dirs[0] / (names.mac + ".csv"), result.modes);
    if (!written) return fail(written.error());
    if (std::fflush(stdout) != 0) return fail("standard output cannot be written");
    // By now the files are written for an unconverged fit too; what differs is the message and the
    // status.
    if (!result.converged()) return not_converged("the joint fit", result.iterations, names, dirs);
    return 0;
}

// Refines the run in one folder; --channels goes to run_channels, and --check ends before any fit.
// Input that is missing, out of date or unfit is refused before the fit, while a proposal that
// cannot be used only costs the better start.
int run(int argc, char** argv) {
    using namespace wavetrak;
    Options options;
    if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;
    if (!options.channels.empty()) return run_channels(options);
    const std::filesystem::path dir(options.directory);
    if (Status folder = check_directory(dir); !folder) return fail(folder.error());
    if (options.check) {
        // The reason for a mismatch comes from the reader's own error, which is what --check
        // promises to say.
        if (const Result<RefinedModel> model = read_refined_csv_of(dir); !model)
            return fail(model.error() + "; run b_wavetrak-refine");
        std::printf("%s was made from the b.in and b.out beside it\n",
                    (dir / "refined.csv").c_str());
        return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
    }
    // Taken before the files are read: a b.in or b.out that changes after this no longer
    // matches what refined.csv says it was made from.
    const std::string inputs = inputs_fingerprint(dir);
    RunFiles files("b_wavetrak-refine");
    Status read = read_parameter_file(files, dir, Need::required);
    if (read) read = read_signal_file(files, dir);
    if (!read) return fail(read.error());
    // Tested ahead of the reader so that the message can say which program makes b.out. For the
    // default directory the words "in ." are left out.
    if (!std::filesystem::exists(dir / "b.out")) {
        return fail((dir / "b.out").string() + ": no such file: the refinement starts from " +
                    "b_wavetrak's fit; run b_wavetrak" +
                    (dir == "." ? std::string() : " in " + dir.string()) + " first");
    }
    read = read_component_file(files, dir, Need::required);
    if (read) read = read_reference_file(files, dir);
    if (read) read = check_signal(files, dir);
    // Follows the readings of wavetrak.in, b.in and b.out, as it compares them; a b.out that is
    // not of this record must not start the fit.
    if (read) read = check_fit_current(files, dir, files.parameters.n_cases());
    if (!read) return fail(read.error());
    const std::vector<Band>& bands = files.parameters.bands;
    // The number of times goes along because the sigmas are matched to the points by position.
    const Result<std::vector<double>> sigmas = read_sigma_file_of(dir, files.times().size());
    if (!sigmas) return fail(sigmas.error());
    // The vector behind this stays in scope to the end of run, past every later use of the
    // options.
    options.refine.sigmas = *sigmas;

    // Where the proposal that made wavetrak.in lies beside it, each component starts from the
    // proposal's joint fit or from the search's, whichever fits better.
    std::vector<StartComponent> start = search_start(files.components());
    std::vector<char> from_proposal;
    // Two layers with different meanings: a failed Result is a proposal that cannot be used, which
    // is said and passed over, while an empty optional means that there is none, which needs no
    // remark. In both cases the start stays the search's.
    if (const Result<std::optional<RefinedModel>> proposal = read_proposal_of(dir); !proposal) {
        std::fprintf(stderr, "b_wavetrak-refine: %s; starting from b.out alone\n",
                     proposal.error().c_str());
    } else if (*proposal && (*proposal)->components.size() == start.size()) {
        // Choosing component by component needs equal counts, hence the test above. from_proposal
        // is filled only here and stays empty otherwise, which the steps after the fit use to tell
        // whether a choice was made.
        start = better_start(files.times(), files.values(), files.components(), **proposal,
                             from_proposal);
    }

    WorkerPool pool(default_thread_count());
    Result<RefineResult> fitted =
        refine_and_judge(files.times(), files.values(), start, bands, options.refine, pool);
    if (!fitted) return fail((dir / "b.in").string() + ": " + fitted.error());
    RefineResult& result = *fitted;
    // The search's misfit stays the search's, whatever the fit started from.
    if (!from_proposal.empty())
        result.rms_before = misfit_rms(files.times(), files.values(), files.components());
    // Stops at the shorter of the two lists, and does nothing where no proposal was compared.
    for (std::size_t k = 0; k < from_proposal.size() && k < result.components.size(); ++k) {
        std::vector<std::string>& notes = result.components[k].notes;
        // Put ahead of the notes from the fit itself, so that the origin of each component is read
        // first.
        notes.insert(notes.begin(), from_proposal[k] != 0
                                        ? "started from the proposal (proposal.csv)"
                                        : "started from the search's, nearer than the proposal's");
    }
    // What the model leaves in the record is searched under the fit's own decay, significance
    // level and sigmas, so that a line found there is judged by the same measure as the fitted
    // ones.
    ExtractOptions leftover_options;
    leftover_options.decay = options.refine.decay;
    leftover_options.fap_level = options.refine.fap_level;
    leftover_options.sigmas = options.refine.sigmas;
    leftover_options.remedies = options.refine.remedies;
    const Leftover leftover =
        leftover_of(files.times(), files.values(), result, leftover_options, pool);
    print_refinement(stdout, result, options.refine, options.time_unit, &leftover);
    hint_decay(options.refine, files.values(), (dir / "b.in").string());
    result.inputs = inputs;
    const ResultNames names = result_names(result.converged(), {dir});
    if (int status = write_results(dir, files, result, pool, names); status != 0) return status;
    // Tested after the files are written, so that a standard output that cannot take the report
    // does not cost the results.
    if (std::fflush(stdout) != 0) return fail("standard output cannot be written");
    if (!result.converged()) return not_converged("the fit", result.iterations, names, {dir});
    return 0;
}

}  // namespace

// run returns its status and does not call exit, so the pool and the files it holds are released
// before the program ends.
int main(int argc, char** argv) {
    return wavetrak::run_guarded("b_wavetrak-refine", [&] { return run(argc, argv); });
}
