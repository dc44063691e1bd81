/*
 * Puts a record's signal through one of two modes: writing its spectrum as columns to
 * spectrum.out, or printing a parameter file whose bands surround the strongest lines. Options are
 * parsed first, then b.in is read and checked, and only then is a worker pool made and handed to
 * the chosen mode. Both modes take the signal with the requested trend removed and use per-point
 * sigmas where they are given. The spectrum mode lines up the signal and up to two residuals as
 * columns, and switches from amplitudes to least-squares power when harmonics are requested or
 * sigmas exist. Status and diagnostics go to standard error in the proposal mode, because standard
 * output may carry the parameter file itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/parameter_file.h"
#include "formats/record.h"
#include "formats/record_folder.h"
#include "formats/record_writer.h"
#include "formats/refined_csv.h"
#include "formats/replacing_file.h"
#include "formats/run_files.h"
#include "formats/sigma_file.h"
#include "identify/extract.h"
#include "identify/propose.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/detrend.h"
#include "spectrum/multiterm.h"
#include "synth/synthesis.h"

namespace {

// Hands back report_failure's value as the exit status, so that callers can write `return
// fail(...)` and leave in one step.
int fail(const std::string& message) {
    return wavetrak::report_failure("b_wavetrak-spectrum", message);
}

// The defaults double as "not given" marks that later code tests: an empty propose selects the
// spectrum mode, a negative detrend leaves the signal alone, and nterms 0 asks for amplitudes.
// Changing a default therefore changes which branch runs.
struct Options {
    std::string directory = ".";
    std::string propose;  // K or auto
    std::string output;   // where the proposal goes; standard output when empty
    double min_frequency = 0.0;
    // Stays 0 when the option is not given and is passed on as it is; the Nyquist default that the
    // help text promises is not worked out in this program.
    double max_frequency = 0.0;
    std::string time_unit = "s";
    int detrend = -1;  // the degree of the polynomial taken out first; none below 0
    bool exact = false;
    bool decay = false;  // proposals: each line a damped mode
    double fap = 0.01;
    int max_iterations = 200;
    int nterms = 0;  // the multi-term periodogram of this many harmonics; 0: amplitudes
};

// The exit status when the program should end now (help, version, a usage error), nothing
// to go on.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    using namespace wavetrak;
    // Each option is bound to a field of `options` by reference, so parsing writes straight into
    // the caller's struct and an option that is not given keeps the default set there.
    CLI::App app(
        "Amplitude spectrum of a record and of what the fit leaves. Writes spectrum.out beside "
        "the\n"
        "inputs: frequency (Hz), amplitude of b.in, amplitude of b.in less the components of\n"
        "b.out, and of b.in less the refined model when refined.csv is there. A sine of\n"
        "amplitude A gives a peak of height A.\n\n"
        "Example:\n  b_wavetrak-spectrum --propose 3 --output wavetrak.in && b_wavetrak\n"
        "  b_wavetrak-spectrum --max-frequency 200 runs/r17\n",
        "b_wavetrak-spectrum");
    app.add_option("DIRECTORY", options.directory,
                   "the record's directory, holding b.in (default: .)");
    app.add_option("--propose", options.propose,
                   "print a complete wavetrak.in with bands around the K strongest lines, "
                   "extracted one at a time and fitted jointly with the offset (and --detrend's "
                   "trend), and write nothing else; auto: every significant line (see --fap; at "
                   "most " +
                       std::to_string(max_cases) + ")")
        ->option_text("K|auto")
        ->check(peak_count_check());
    app.add_option("--output", options.output,
                   "with --propose: write the proposal to FILE (replaced only when it is "
                   "complete; FILE may be the wavetrak.in whose trial count it takes), and its "
                   "lines' model to proposal.csv beside it, for b_wavetrak-refine to start from")
        ->option_text("FILE");
    app.add_option("--min-frequency", options.min_frequency,
                   "with --propose: pass over peaks below F (in cycles per time unit)")
        ->option_text("F")
        ->check(frequency_check("--min-frequency", true));
    add_time_unit_option(app, options.time_unit);
    app.add_option("--detrend", options.detrend,
                   "take out the polynomial trend of degree D (0 to 5; the refinement's --trend) "
                   "from b.in before the spectrum and the proposal")
        ->option_text("D")
        ->check(whole_number_check("--detrend", 0, 5));
    app.add_flag("--decay", options.decay,
                 "with --propose: extract each line as a damped mode (a ring-down leaves no "
                 "skirt or side lobe behind)");
    add_fap_option(app, options.fap);
    add_max_iterations_option(app, options.max_iterations,
                              "with --propose: iterations of the last joint fit of the lines "
                              "(default 200); standard error says where it did not converge");
    app.add_option("--max-frequency", options.max_frequency,
                   "highest frequency (Hz); default the Nyquist frequency of the mean rate")
        ->option_text("F")
        ->check(frequency_check("--max-frequency", false));
    app.add_flag("--exact", options.exact,
                 "on uneven times, the direct least-squares sums at every frequency (N^2 work) "
                 "instead of nonuniform FFTs with the peaks computed exactly");
    // Excluding --propose by name needs that option to be registered already, so this one has to
    // stay below it. The exclusion also means that the proposal code never sees a value of nterms
    // other than 0.
    app.add_option("--nterms", options.nterms,
                   "write the multi-term periodogram instead of amplitudes: at each frequency f "
                   "the share of b.in's variance about its mean that a constant and N harmonics "
                   "(sin and cos of 2 pi n f t, n = 1 .. N) fitted by least squares take (1 - "
                   "chi2(f) / chi2_ref, as astropy's LombScargle with nterms), for a periodic "
                   "signal that is no sine; on a grid of 1/(10 T)")
        ->option_text("N")
        ->check(whole_number_check("--nterms", 1, max_terms))
        ->excludes("--propose");
    app.set_version_flag("--version", std::string("b_wavetrak-spectrum ") + project_version);
    return parse_command_line(app, argc, argv);
}

// b.in's values, less the trend that --detrend asks for.
std::vector<double> signal_values(const wavetrak::RunFiles& files, const Options& options) {
    // Degree 0 is a real request and goes through detrended(); only a negative degree skips it.
    // Either way the caller gets a vector of its own, which the spectrum mode copies and subtracts
    // from.
    if (options.detrend < 0) return {files.values().begin(), files.values().end()};
    return wavetrak::detrended(files.times(), files.values(), options.detrend);
}

// Whether standard output is the file at `path`: "> wavetrak.in" empties it before the program
// can read it.
bool standard_output_is(const std::filesystem::path& path) {
    // Compares device and inode numbers instead of names, so a link or another spelling of the
    // path still matches. If either call fails, for example because there is no file at `path`
    // yet, the answer is false.
    struct stat out {};
    struct stat file {};
    return fstat(STDOUT_FILENO, &out) == 0 && stat(path.c_str(), &file) == 0 &&
           out.st_dev == file.st_dev && out.st_ino == file.st_ino;
}

// What --propose extracts, each point weighted by its sigma where `sigmas` are given.
wavetrak::ExtractOptions extract_options(const Options& options, std::span<const double> sigmas) {
    wavetrak::ExtractOptions extract;
    extract.automatic = options.propose == "auto";
    // With "auto" the count is only a ceiling, and significance decides how many lines come out.
    // Otherwise the text is converted by std::stoi, which throws on text that is no number, so
    // this relies on the check attached to --propose when the options were parsed.
    extract.count = extract.automatic ? wavetrak::max_cases : std::stoi(options.propose);
    extract.range = {options.min_frequency, options.max_frequency};
    extract.decay = options.decay;
    // The "none" value of -1 becomes 0 here, which leaves just the offset in the joint fit;
    // --detrend 2 stays 2.
    extract.trend = std::max(options.detrend, 0);
    extract.fap_level = options.fap;
    extract.max_iterations = options.max_iterations;
    extract.sigmas = sigmas;
    return extract;
}

// Whether standard output is the wavetrak.in beside the record, which a proposal printed there
// would spoil, said: ">>" keeps the file, but a second parameter file would follow the first;
// ">" has emptied it before it could be read.
bool output_is_parameter_file(const std::filesystem::path& dir, const Options& options) {
    // With --output the proposal does not go to standard output, so where that points does not
    // matter and the test is skipped.
    if (!options.output.empty() || !standard_output_is(dir / "wavetrak.in")) return false;
    // The append flag on the open descriptor is what tells \">>\" from \">\", and so whether the
    // old contents are still there; it only picks the wording, as both cases are refused.
    const bool appended = (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) != 0;
    std::fprintf(stderr,
                 appended ? "b_wavetrak-spectrum: standard output is appended to %s: a second "
                            "parameter file would follow the first; nothing is written: use "
                            "--output wavetrak.in\n"
                          : "b_wavetrak-spectrum: standard output is %s, which the shell emptied "
                            "before it could be read; nothing is written: put the trial count "
                            "back into wavetrak.in and use --output wavetrak.in\n",
                 (dir / "wavetrak.in").c_str());
    return true;
}

// A complete parameter file, on standard output or in --output's file: the trial count of the
// wavetrak.in beside the record (300 where there is none), then the proposed bands.
int print_proposal(wavetrak::RunFiles& files, const std::filesystem::path& dir,
                   const Options& options, wavetrak::WorkerPool& pool) {
    using namespace wavetrak;
    // Has to come before the parameter file is read: after \">\" that file is empty, and its trial
    // count would be taken as absent.
    if (output_is_parameter_file(dir, options)) return 2;
    if (Status read = read_parameter_file(files, dir, Need::optional); !read)
        return fail(read.error());
    // Points with sigmas (sigma.in) are weighed in the proposal as in the refinement.
    Result<std::vector<double>> read_sigmas = read_sigma_file_of(dir, files.times().size());
    // `sigmas` refers into read_sigmas and a span of it goes into the extraction options, so
    // read_sigmas has to live until the proposal is made. An empty vector means that there are no
    // sigmas and no weighting is announced.
    if (!read_sigmas) return fail(read_sigmas.error());
    const std::vector<double>& sigmas = *read_sigmas;
    // Read before anything is written, which is what lets --output name the very wavetrak.in that
    // supplies the count. A count of 500 there is carried over; a count of 0 or a missing file
    // gives 300.
    int trials = files.parameters.n_trials > 0 ? files.parameters.n_trials : 300;
    const ExtractOptions extract = extract_options(options, sigmas);
    if (!sigmas.empty()) {
        std::fprintf(stderr, "b_wavetrak-spectrum: each point weighted by 1/sigma^2 of %s\n",
                     (dir / sigma_file_name).c_str());
    }
    const std::vector<double> signal = signal_values(files, options);
    const Result<Proposal> proposed =
        propose_lines(files.times(), signal, extract, pool, frequency_unit(options.time_unit));
    if (!proposed) {
        return fail((dir / "b.in").string() + ": " + proposed.error() + "; nothing written");
    }
    const Proposal& proposal = *proposed;
    const std::vector<ExtractedLine>& lines = proposal.lines;
    // Said before the test for an empty proposal, so these remarks reach the user even when
    // nothing is written.
    for (const std::string& line :
         proposal_lines_to_say(proposal, {}, frequency_unit(options.time_unit)))
        std::fprintf(stderr, "b_wavetrak-spectrum: %s\n", line.c_str());
    if (lines.empty()) {
        // A proposal of no band would leave nothing to fit: the parameter file stays as it was.
        return fail(extract.automatic
                        ? "no line is significant (false-alarm probability at most " +
                              number_text(options.fap) + " and S/N 4 or more); nothing written"
                        : "no peak to propose a band around; nothing written");
    }
    // Opened only once there is at least one line to write, so the failures above never touch the
    // output file. `out` borrows its stream from `file` and is valid only as long as that object
    // holds it.
    std::optional<ReplacingFile> file;
    std::FILE* out = stdout;
    if (!options.output.empty()) {
        file.emplace(options.output);
        if (file->file() == nullptr) return fail(file->opened().error());
        out = file->file();
    }
    std::vector<Band> bands;
    bands.reserve(lines.size());
    for (const ExtractedLine& line : lines) bands.push_back(line.band);
    std::fputs(parameter_text(trials, bands).c_str(), out);
    if (extract.automatic) {
        // lines.back() exists because the empty case has returned above. Calling it the weakest
        // relies on the lines being ordered from strongest to weakest.
        std::fprintf(stderr,
                     "b_wavetrak-spectrum: %zu significant line%s proposed, the weakest of S/N "
                     "%.1f and false-alarm probability %.2g\n",
                     lines.size(), lines.size() == 1 ? "" : "s", lines.back().snr,
                     lines.back().fap);
    }
    // The hint is left empty, and so not printed, for damped modes or when the proposal reports
    // misfits. The length of the record, last time less first, is passed along for judging the
    // lines.
    if (const std::string hint =
            options.decay || !proposal.misfits.empty()
                ? std::string()
                : side_line_hint(lines, files.times().back() - files.times().front(),
                                 frequency_unit(options.time_unit));
        !hint.empty()) {
        std::fprintf(stderr, "b_wavetrak-spectrum: %s\n", hint.c_str());
    }
    // Applies only to an explicit K: asking for 3 and getting 2 is reported but is no failure.
    // With \"auto\" the count is a ceiling, so falling short of it is normal.
    if (!extract.automatic && static_cast<int>(lines.size()) < extract.count) {
        std::fprintf(stderr, "b_wavetrak-spectrum: only %zu lines could be proposed\n",
                     lines.size());
    }
    // Written, but where the last joint fit stopped short of its minimum the status says so.
    const int done = proposal.converged ? 0 : unconverged_status;
    // The commit comes before the fingerprint, which is given the output path: by then that path
    // holds the new parameter file and not the one it replaced.
    if (file) {
        const Status committed = file->commit();
        if (!committed) return fail(committed.error());
        // The proposal's whole model beside the file, for the refinement to start from.
        RefinedModel model = proposal_model(proposal, extract.decay, files.times().front());
        model.inputs = proposal_fingerprint(dir / "b.in", options.output);
        // The model goes into the output file's folder, not the record's: --output
        // runs/r17/wavetrak.in puts it in runs/r17, while a bare wavetrak.in has an empty parent
        // path and puts it in the current directory.
        const Status written = write_refined_csv(
            std::filesystem::path(options.output).parent_path() / proposal_csv_name, model);
        return written ? done : fail(written.error());
    }
    // Output to a full disk or a closed pipe may fail only when the buffer is flushed, so the
    // flush result decides the status instead of being left to program exit.
    return std::fflush(stdout) == 0 ? done : fail("standard output cannot be written");
}

// refined.csv where it belongs to the b.in and b.out beside it; otherwise none, and why it is
// left out said.
std::optional<wavetrak::RefinedModel> fresh_refinement(const std::filesystem::path& dir) {
    // A refinement that cannot be used is no failure of the run: the reason is printed, and the
    // empty result makes the caller drop that column and carry on.
    wavetrak::Result<wavetrak::RefinedModel> refined = wavetrak::read_refined_csv_of(dir);
    if (refined) return std::move(*refined);
    std::fprintf(stderr, "b_wavetrak-spectrum: %s; left out: run b_wavetrak-refine again\n",
                 refined.error().c_str());
    return std::nullopt;
}

// The largest error bound over the columns, relative to the highest amplitude of its column.
std::string bound_text(const std::vector<wavetrak::Spectrum>& spectra) {
    // For each column the largest bound is divided by the highest amplitude, even if the two lie
    // at different frequencies, and the worst ratio is kept. Bounds up to 1e-6 under a highest
    // amplitude of 2 give 5.0e-07. The bounds are indexed by the amplitudes' positions, so each
    // spectrum passed in must have a bound for every amplitude.
    double worst = 0.0;
    for (const wavetrak::Spectrum& spectrum : spectra) {
        double highest = 0.0, bound = 0.0;
        // Starts at 1 to leave out the entry at frequency 0, which is no peak.
        for (std::size_t j = 1; j < spectrum.amplitude.size(); ++j) {
            highest = std::max(highest, spectrum.amplitude[j]);
            bound = std::max(bound, spectrum.bound[j]);
        }
        // A column that is zero everywhere has no peak to compare with; skipping it avoids
        // dividing by zero.
        if (highest > 0.0) worst = std::max(worst, bound / highest);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1e of the highest peak", worst);
    return text;
}

// spectrum.out of the multi-term periodogram: the frequency, then the power of each column.
// With sigmas (sigma.in), each point weighted by 1 / sigma^2, of one term unless --nterms says.
int write_multiterm(const std::filesystem::path& dir, std::span<const double> times,
                    std::span<const std::span<const double>> inputs, const std::string& described,
                    std::span<const double> sigmas, const Options& options,
                    wavetrak::WorkerPool& pool) {
    using namespace wavetrak;
    // No sigmas give an empty weights vector, which the messages below also read as
    // \"unweighted\". A sigma of 0.5 gives a weight of 4, and a sigma of 2 gives 0.25.
    std::vector<double> weights(sigmas.size());
    for (std::size_t i = 0; i < sigmas.size(); ++i) weights[i] = 1.0 / (sigmas[i] * sigmas[i]);
    // nterms can still be 0 here, when the sigmas alone led to this function; one harmonic is then
    // fitted, a plain sine with a constant.
    const int terms = std::max(options.nterms, 1);
    std::vector<MultitermSpectrum> spectra;
    spectra.reserve(inputs.size());
    for (std::span<const double> values : inputs) {
        // The 10 sets the frequency step, the 1/(10 T) named in the help of --nterms.
        spectra.push_back(
            multiterm_spectrum(times, values, weights, terms, options.max_frequency, 10, pool));
    }
    // One frequency axis serves every column: all the spectra are made from the same times, number
    // of terms and highest frequency, so the first one speaks for the rest.
    const MultitermSpectrum& s = spectra[0];
    std::vector<double> freqs(s.power.size());
    for (std::size_t j = 0; j < freqs.size(); ++j) freqs[j] = s.frequency(j);
    // The columns are views into `freqs` and `spectra`, so neither may be resized or destroyed
    // until the file has been written.
    std::vector<std::span<const double>> columns = {freqs};
    for (const MultitermSpectrum& spectrum : spectra) columns.push_back(spectrum.power);
    auto run_jobs = pool.runner();
    if (Status written = write_column_file(dir / "spectrum.out", columns, run_jobs); !written)
        return fail(written.error());
    const std::string unit = frequency_unit(options.time_unit);
    std::printf(
        "%s: %zu frequencies from 0 to %.7g %s in steps of %.7g %s (least squares of a "
        "constant and %d harmonic%s at each%s)\n",
        (dir / "spectrum.out").c_str(), freqs.size(), freqs.back(), unit.c_str(), s.df,
        unit.c_str(), terms, terms == 1 ? "" : "s",
        weights.empty() ? "" : ", each point weighted by 1/sigma^2 of sigma.in");
    std::printf(
        "columns: frequency (%s), power of %d term%s (1 - chi2 / chi2_ref: the share of "
        "the %svariance about the mean they take) of %s\n",
        unit.c_str(), terms, terms == 1 ? "" : "s", weights.empty() ? "" : "weighted ",
        described.c_str());
    return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
}

// spectrum.out: b.in, b.in less b.out's components, and b.in less the refined model where
// refined.csv is there.
int write_spectrum(wavetrak::RunFiles& files, const std::filesystem::path& dir,
                   const Options& options, wavetrak::WorkerPool& pool) {
    using namespace wavetrak;
    Status read = read_component_file(files, dir, Need::optional);
    // The parameter file matters here only when there is a fit to check: it is read first because
    // check_fit_current needs its number of cases. A failure at any step stays in `read` and is
    // reported once below.
    if (read && std::filesystem::exists(dir / "b.out")) {
        read = read_parameter_file(files, dir, Need::optional);
        if (read) read = check_fit_current(files, dir, files.parameters.n_cases());
    }
    if (!read) return fail(read.error());
    std::span<const double> times = files.times();
    const std::vector<double> signal = signal_values(files, options);
    // Holds views, not copies. The residual vectors are therefore declared at function level, and
    // each is filled before it is added; resizing one afterwards would leave its view dangling.
    std::vector<std::span<const double>> inputs = {signal};
    std::string described =
        options.detrend < 0 ? "b.in"
                            : "b.in less its trend of degree " + std::to_string(options.detrend);
    // Without b.out there is no residual to show: no column for it.
    std::vector<double> residual;
    if (std::filesystem::exists(dir / "b.out")) {
        // Starts from the detrended signal, so the residual lacks both the trend and the
        // components; subtract_components then works on this copy in place, and `signal` stays as
        // the first column.
        residual = signal;
        subtract_components(files.components(), times, residual, pool);
        inputs.push_back(residual);
        described += options.detrend < 0 ? ", b.in less b.out's components"
                                         : ", that less b.out's components";
    } else {
        std::fprintf(stderr,
                     "b_wavetrak-spectrum: there is no %s: the spectrum of b.in alone "
                     "(run b_wavetrak for the residual's)\n",
                     (dir / "b.out").c_str());
    }
    std::vector<double> refined_residual;
    const std::filesystem::path refined_path = dir / "refined.csv";
    std::optional<RefinedModel> fresh;
    if (std::filesystem::exists(refined_path)) fresh = fresh_refinement(dir);
    if (fresh) {
        RefinedModel& refined = *fresh;
        // The refined model's trend is of this record's middle and span.
        refined.t_mid = 0.5 * (times.front() + times.back());
        // For times running from 10 to 30 the middle is 20 and the half span 10. Both must be set
        // before residual_of evaluates the model.
        refined.half_span = 0.5 * (times.back() - times.front());
        // Takes the values as read, not the detrended signal, because the refined model has a
        // trend of its own; starting from `signal` would take a trend out twice under --detrend.
        refined_residual = residual_of(refined, times, files.values());
        inputs.push_back(refined_residual);
        described += ", b.in less the refined model";
    }
    // Points with sigmas are weighed in the least-squares power, which takes weights.
    Result<std::vector<double>> read_sigmas = read_sigma_file_of(dir, times.size());
    if (!read_sigmas) return fail(read_sigmas.error());
    const std::vector<double>& sigmas = *read_sigmas;
    // The presence of sigmas is enough to switch the output from amplitudes to power, even without
    // --nterms. In that branch --exact has no effect.
    if (options.nterms > 0 || !sigmas.empty())
        return write_multiterm(dir, times, inputs, described, sigmas, options, pool);
    std::vector<Spectrum> spectra =
        amplitude_spectra(times, inputs, options.max_frequency, 10, pool, options.exact);

    // As with the power spectra, the first column's frequencies stand for all, since the times and
    // the highest frequency are shared.
    const Spectrum& s = spectra[0];
    std::vector<double> freqs(s.amplitude.size());
    for (std::size_t j = 0; j < freqs.size(); ++j) freqs[j] = s.frequency(j);
    std::vector<std::span<const double>> columns = {freqs};
    for (const Spectrum& spectrum : spectra) columns.push_back(spectrum.amplitude);
    auto run_jobs = pool.runner();
    if (Status written = write_column_file(dir / "spectrum.out", columns, run_jobs); !written)
        return fail(written.error());
    const std::string unit = frequency_unit(options.time_unit);
    // Three ways of computing are told apart: evenly spaced times by FFT, uneven times without
    // error bounds by direct sums, and uneven times with bounds by nonuniform FFTs. Only the last
    // calls bound_text, which needs those bounds.
    const std::string method = s.by_fft ? "FFT: the times are evenly spaced"
                               : s.bound.empty()
                                   ? "least squares: the times are uneven"
                                   : "least squares by nonuniform FFTs, each amplitude within " +
                                         bound_text(spectra) +
                                         " and the highest peaks exact: the times are uneven";
    std::printf("%s: %zu frequencies from 0 to %.7g %s in steps of %.7g %s (%s)\n",
                (dir / "spectrum.out").c_str(), freqs.size(), freqs.back(), unit.c_str(), s.df,
                unit.c_str(), method.c_str());
    std::printf("columns: frequency (%s), amplitude of %s\n", unit.c_str(), described.c_str());
    // A filled residual shows that b.out exists, and an empty `fitted` that nothing was subtracted
    // from it, so the second column repeats the first and the user is told why.
    if (!residual.empty() && files.fitted.empty()) {
        std::printf("b.out holds no components: the residual is b.in itself\n");
    }
    return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
}

int run(int argc, char** argv) {
    using namespace wavetrak;
    Options options;
    // A status here means that the run is over, even if it is 0 as after --help; an empty result
    // means go on.
    if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;
    const std::filesystem::path dir(options.directory);
    if (Status folder = check_directory(dir); !folder) return fail(folder.error());
    RunFiles files("b_wavetrak-spectrum");
    // The two steps share one status, so check_signal runs only on a signal that was read, and
    // either failure ends the run before a pool is made or an output is opened.
    Status read = read_signal_file(files, dir);
    if (read) read = check_signal(files, dir);
    if (!read) return fail(read.error());
    WorkerPool pool(default_thread_count());
    // The presence of --propose alone picks the mode, and exactly one of the two runs, so a
    // proposal never touches spectrum.out.
    return !options.propose.empty() ? print_proposal(files, dir, options, pool)
                                    : write_spectrum(files, dir, options, pool);
}

}  // namespace

int main(int argc, char** argv) {
    return wavetrak::run_guarded("b_wavetrak-spectrum", [&] { return run(argc, argv); });
}
