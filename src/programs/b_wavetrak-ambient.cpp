/*
 * Finds the modes of a structure from several channels recorded together with no input measured.
 * parse_options fills the options, read_channel loads and checks one folder at a time, and
 * check_together makes sure that sample k means the same instant in all of them, since one time
 * step is then handed to ambient_modes for the lot. The result gets its channel names, is printed
 * as a table and is written as four files in the first folder. A step that fails ends the run with
 * its message, so the files are touched only after the identification has succeeded.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/modes_csv.h"
#include "formats/record_folder.h"
#include "formats/replacing_file.h"
#include "formats/run_files.h"
#include "identify/ambient.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "spectrum/sampling.h"

namespace {

constexpr const char* program = "b_wavetrak-ambient";

int fail(const std::string& message) { return wavetrak::report_failure(program, message); }

// What the command line sets. The parser writes straight into these fields, those of `ambient`
// included, and an option not given leaves its field at the initial value, which is therefore the
// default.
struct Options {
    std::vector<std::string> channels;
    std::vector<int> references;  // from 1
    wavetrak::AmbientOptions ambient;
    std::string time_unit = "s";
};

// Gives nothing when the run may go on, otherwise the exit status to end with. `options` is bound
// to the parser by reference, so its fields hold the user's values only once parse_command_line
// has returned; the checks that need the number of channels come after that.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    using namespace wavetrak;
    CLI::App app(
        "The modes of a structure from its ambient vibration (operational modal analysis): the\n"
        "channels' records of one test, made while traffic, wind or the ground shook it, with\n"
        "no input recorded. The correlation functions of every channel with the reference\n"
        "channels are sums of the structure's damped modes (the natural excitation technique);\n"
        "the modes come from covariance-driven subspace identification, stabilised over model\n"
        "orders. The deviations are the spread of the same identification without each of\n"
        "the record's stretches (the jackknife). Writes modes.csv and mac.csv (as\n"
        "b_wavetrak-refine --channels writes them), stabilisation.csv (every order's poles)\n"
        "and stabilisation_spectrum.csv (the channels' power) in the first folder.\n\n"
        "Example:\n  b_wavetrak-ambient --max-frequency 20 --channels floor1 floor2 floor3\n",
        program);
    app.add_option("--channels", options.channels,
                   "one record folder (b.in, evenly sampled) per channel, all on one clock, as "
                   "b_wavetrak-import --all-channels makes them; the results go in the first")
        ->option_text("DIR1 DIR2 ...")
        ->expected(1, -1)
        ->required();
    app.add_option("--max-frequency", options.ambient.max_frequency,
                   "look for modes up to F (default: the Nyquist frequency); the correlations are "
                   "low-passed and decimated to suit it")
        ->option_text("F")
        ->check(frequency_check("--max-frequency", false));
    app.add_option("--reference", options.references,
                   "a reference channel, by its place in --channels from 1; give it once for "
                   "each (default: every channel)")
        ->option_text("K")
        ->check(whole_number_check("--reference", 1));
    app.add_option("--segments", options.ambient.segments,
                   "stretches of the record, identified without each for the deviations "
                   "spread (default 8)")
        ->option_text("N")
        ->check(whole_number_check("--segments", 4, 1000));
    app.add_option("--max-order", options.ambient.max_order,
                   "the highest model order of the stabilisation diagram (default 40): at least "
                   "twice the modes expected")
        ->option_text("N")
        ->check(whole_number_check("--max-order", 2, 400));
    add_time_unit_option(app, options.time_unit);
    app.add_option("--fap", options.ambient.fap_level,
                   "a mode is significant when its false-alarm probability, its shape against "
                   "its spread, is at most P (default 0.01)")
        ->option_text("P")
        ->check(probability_check("--fap"));
    app.set_version_flag("--version", std::string(program) + " " + project_version);
    if (const std::optional<int> status = parse_command_line(app, argc, argv)) return *status;
    // The option accepts a single folder, so one channel gets through the parser and is turned
    // away here, with the command for a single record named.
    if (options.channels.size() == 1)
        return refuse_one_channel(program, "b_wavetrak-refine --decay", options.channels[0]);
    for (int k : options.references) {
        // The upper limit is the number of channels, known only after parsing, so the option's own
        // check covers just the lower one.
        if (static_cast<std::size_t>(k) > options.channels.size()) {
            std::fprintf(stderr,
                         "%s: --reference %d: there are %zu channels; give a channel's place in "
                         "--channels, from 1\nRun '%s --help' for usage.\n",
                         program, k, options.channels.size(), program);
            return 2;
        }
        // Places become indices from 0: `--reference 3` is stored as 2. With no reference given
        // the list stays empty, which stands for every channel.
        options.ambient.references.push_back(static_cast<std::size_t>(k - 1));
    }
    return std::nullopt;
}

// A channel's record, evenly sampled; why not.
wavetrak::Status read_channel(const std::filesystem::path& dir, wavetrak::RunFiles& files,
                              wavetrak::Sampling& sampling) {
    using namespace wavetrak;
    // The folder is tested before the file in it, so that the message names the nearest cause.
    if (Status folder = check_directory(dir); !folder) return folder;
    if (!std::filesystem::exists(dir / "b.in")) {
        return Failure{(dir / "b.in").string() +
                       ": no such file: each channel's folder holds its record as b.in (make them "
                       "with b_wavetrak-import --all-channels)"};
    }
    Status done = read_signal_file(files, dir);
    if (done) done = check_signal(files, dir);
    if (!done) return done;
    // The times are there only once the file has been read and checked, so this must follow both.
    // The caller takes the first channel's step from here.
    sampling = describe_sampling(files.times());
    if (!sampling.even) {
        return Failure{(dir / "b.in").string() +
                       ": its times are not evenly spaced: correlation functions need even "
                       "sampling (resample the record, or refine a free decay with "
                       "b_wavetrak-refine --channels)"};
    }
    return {};
}

// The channels of one test are sampled together: the same start, step and length.
wavetrak::Status check_together(const std::vector<std::filesystem::path>& dirs,
                                const std::vector<wavetrak::Sampling>& s,
                                const std::vector<std::unique_ptr<wavetrak::RunFiles>>& files) {
    // Channel 0 is the yardstick for the others, so a message names the channel that differs from
    // it and not one that differs from its neighbour.
    for (std::size_t c = 1; c < dirs.size(); ++c) {
        const std::size_t n = files[c]->times().size(), n0 = files[0]->times().size();
        // A thousandth of a step, for the start and for the drift over the whole record: the
        // difference in step is multiplied by the number of points. With steps of 0.01 the
        // tolerance is 1e-5, so over 100000 points the steps may differ by 1e-10 at most.
        const double tolerance = 1e-3 * s[0].mean_step;
        if (n == n0 && std::abs(s[c].t_first - s[0].t_first) <= tolerance &&
            std::abs(s[c].mean_step - s[0].mean_step) * static_cast<double>(n) <= tolerance)
            continue;
        char text[600];
        // Long folder names are cut at the buffer's end, which shortens the message but does not
        // overrun it.
        std::snprintf(text, sizeof text,
                      "%s: %zu points from %.9g every %.9g, those of %s %zu from %.9g every %.9g: "
                      "the channels are correlated sample by sample, so each must be sampled at "
                      "the same times (import them together with b_wavetrak-import "
                      "--all-channels)",
                      (dirs[c] / "b.in").c_str(), n, s[c].t_first, s[c].mean_step,
                      (dirs[0] / "b.in").c_str(), n0, s[0].t_first, s[0].mean_step);
        return wavetrak::Failure{text};
    }
    return {};
}

std::string stabilisation_text(const wavetrak::AmbientResult& result) {
    std::string text = "order,freq_hz,decay,zeta,stable\n";
    char line[200];
    for (const wavetrak::OrderPole& p : result.diagram) {
        const double omega = 2.0 * M_PI * p.pole.hz;
        // The damping ratio of a pole with this decay rate and damped angular frequency: the root
        // is the pole's distance from the origin, the undamped frequency. At 1 Hz a decay of
        // 0.0628 gives 0.0628 / 6.2835, about 0.01.
        const double zeta = p.pole.decay / std::sqrt(omega * omega + p.pole.decay * p.pole.decay);
        std::snprintf(line, sizeof line, "%d,%.10g,%.10g,%.10g,%s\n", p.order, p.pole.hz,
                      p.pole.decay, zeta, p.stable ? "yes" : "no");
        text += line;
    }
    return text;
}

// One row per frequency. The power's length sets the count and spectrum_hz is read at the same
// places, so it must be at least as long.
std::string spectrum_text(const wavetrak::AmbientResult& result) {
    std::string text = "freq_hz,power\n";
    char line[100];
    for (std::size_t k = 0; k < result.spectrum.size(); ++k) {
        std::snprintf(line, sizeof line, "%.10g,%.10g\n", result.spectrum_hz[k],
                      result.spectrum[k]);
        text += line;
    }
    return text;
}

void print_modes(const wavetrak::AmbientResult& r, std::size_t n_refs, const Options& options) {
    const std::string unit = wavetrak::frequency_unit(options.time_unit);
    std::printf(
        "%zu channels, %zu reference%s: correlation functions of %zu lags every %.6g %s "
        "(decimated %zu times); deviations from %d stretches\n",
        r.modes.channels.size(), n_refs, n_refs == 1 ? "" : "s", r.lags, r.step,
        options.time_unit.c_str(), r.decimation, r.segments);
    // Printed before the test for no modes, so that a run that finds none still tells why its
    // candidates went.
    for (const wavetrak::DroppedPole& p : r.left_out) {
        std::printf("left out: %.7g %s, decay %.4g: %s\n", p.pole.hz, unit.c_str(), p.pole.decay,
                    p.reason.c_str());
    }
    // Finding no mode is not a failure: the caller goes on to write the files, and the diagram can
    // still be looked at.
    if (r.modes.modes.empty()) {
        std::printf("no mode found\n");
        return;
    }
    // The widths here and in the row format below must change together, or the columns no longer
    // line up.
    std::printf("%4s %14s %11s %10s %9s %9s %11s\n", "mode", ("freq " + unit).c_str(), "sd", "zeta",
                "sd", "fap", "significant");
    for (std::size_t k = 0; k < r.modes.modes.size(); ++k) {
        const wavetrak::SharedMode& m = r.modes.modes[k];
        std::printf("%4zu %14.7g %11.3g %10.4g %9.2g %9.2g %11s\n", k + 1, m.freq_hz, m.freq_hz_sd,
                    m.zeta, m.zeta_sd, m.fap, m.significant ? "yes" : "no");
    }
}

int run(int argc, char** argv) {
    using namespace wavetrak;
    Options options;
    if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;
    std::vector<std::filesystem::path> dirs(options.channels.begin(), options.channels.end());
    // Must hold before reading: a folder given twice would enter the correlations as two channels
    // with the same record.
    if (Status distinct = check_distinct_folders(dirs); !distinct) return fail(distinct.error());
    std::vector<std::unique_ptr<RunFiles>> files;
    std::vector<Sampling> sampling(dirs.size());
    std::vector<std::span<const double>> values;
    for (std::size_t c = 0; c < dirs.size(); ++c) {
        // Each record is held by pointer, so it stays where it is while the vector grows. `values`
        // holds only views, so `files` must outlive the call to ambient_modes.
        files.push_back(std::make_unique<RunFiles>(program));
        if (Status read = read_channel(dirs[c], *files.back(), sampling[c]); !read)
            return fail(read.error());
        values.push_back(files.back()->values());
    }
    // ambient_modes is given the first channel's step alone, so the others must have been found
    // equal to it by then.
    if (Status together = check_together(dirs, sampling, files); !together)
        return fail(together.error());
    WorkerPool pool(default_thread_count());
    Result<AmbientResult> found =
        ambient_modes(values, sampling[0].mean_step, options.ambient, pool);
    if (!found) return fail(found.error());
    AmbientResult& result = *found;
    // The identification sees numbers only, so folders and names are added here, in the order of
    // the channels given. It comes before print_modes, which counts the channels by this list; a
    // channel without a name goes by its folder.
    for (const std::filesystem::path& dir : dirs) {
        result.modes.channels.push_back(dir.string());
        const std::string name = read_channel_name(dir);
        result.modes.names.push_back(name.empty() ? dir.string() : name);
    }
    const std::size_t n_refs =
        options.ambient.references.empty() ? dirs.size() : options.ambient.references.size();
    print_modes(result, n_refs, options);
    // Each file is written only if the one before it was, so `written` keeps the first failure for
    // the message. Files already written then stay.
    Status written = write_modes_csv(dirs[0] / "modes.csv", result.modes);
    if (written) written = write_mac_csv(dirs[0] / "mac.csv", result.modes);
    if (written)
        written = replace_file_with(dirs[0] / "stabilisation.csv", stabilisation_text(result));
    if (written)
        written = replace_file_with(dirs[0] / "stabilisation_spectrum.csv", spectrum_text(result));
    if (!written) return fail(written.error());
    // Output to a file or a pipe is buffered, so a full disk may show only at this flush; without
    // it the run could end with status 0 and a table cut short.
    if (std::fflush(stdout) != 0) return fail("standard output cannot be written");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return wavetrak::run_guarded(program, [&] { return run(argc, argv); });
}
