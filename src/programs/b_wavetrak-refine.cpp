#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/record_writer.h"
#include "formats/refined_csv.h"
#include "formats/run_files.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "refine/refine.h"
#include "refine/report.h"

namespace {

int fail(const std::string& message) {
    return wavetrak::report_failure("b_wavetrak-refine", message);
}

struct Options {
    std::string directory = ".";
    wavetrak::RefineOptions refine;
    std::string time_unit = "s";
    bool check = false;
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
    bool no_offset = false;
    app.add_option("DIRECTORY", options.directory,
                   "the run's directory, holding wavetrak.in, b.in and b.out (default: .)");
    app.add_flag("--hold-frequencies", options.refine.hold_frequencies,
                 "keep the search's frequencies; fit amplitudes, phases and the offset only");
    app.add_flag("--no-offset", no_offset, "fit no constant offset");
    app.add_flag("--decay", options.refine.decay,
                 "fit each component as a damped mode, amp exp(-lambda (t - t0)) sin(...), with "
                 "its decay rate, damping ratio and quality factor; t0 the epoch, or the "
                 "record's start");
    app.add_option("--trend", options.refine.trend,
                   "fit a polynomial trend of degree D (0 to 5) in x = (t - t_mid) / (T / 2) "
                   "besides the offset (default 0: the offset alone)")
        ->option_text("D")
        ->check(whole_number_check("--trend", 0, 5));
    std::optional<double> epoch;
    app.add_option("--epoch", epoch,
                   "give the phases (and their deviations) at t = T0 instead of t = 0, such as "
                   "the middle of the record; the model is the same")
        ->option_text("T0");
    add_time_unit_option(app, options.time_unit);
    add_fap_option(app, options.refine.fap_level);
    app.add_flag("--check", options.check,
                 "fit nothing: say whether the refined.csv in DIRECTORY was made from the b.in "
                 "and b.out beside it (status 0) or not (status 1, and why)");
    app.set_version_flag("--version", std::string("b_wavetrak-refine ") + project_version);
    if (const std::optional<int> status = parse_command_line(app, argc, argv)) return *status;
    options.refine.offset = !no_offset;
    options.refine.has_epoch = epoch.has_value();
    options.refine.epoch = epoch.value_or(0.0);
    options.refine.frequency_unit = frequency_unit(options.time_unit);
    return std::nullopt;
}

// refined.csv, and where a.in is there the refined synthesis and error at its times.
int write_results(const std::filesystem::path& dir, const wavetrak::RunFiles& files,
                  const wavetrak::RefineResult& result, wavetrak::WorkerPool& pool) {
    using namespace wavetrak;
    std::string error;
    if (!write_refined_csv(dir / "refined.csv", result, error)) return fail(error);
    if (!files.has_reference) return 0;
    std::span<const double> times = files.reference_times();
    std::vector<double> synth(times.size()), misfit(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        synth[i] = refined_value(result, times[i]);
        misfit[i] = files.reference_values()[i] - synth[i];
    }
    const std::span<const double> synth_columns[] = {times, synth};
    const std::span<const double> error_columns[] = {times, misfit};
    auto run_jobs = pool.runner();
    if (!write_column_file(dir / "refined_synth.out", synth_columns, run_jobs, error) ||
        !write_column_file(dir / "refined_error.out", error_columns, run_jobs, error)) {
        return fail(error);
    }
    return 0;
}

int run(int argc, char** argv) {
    using namespace wavetrak;
    Options options;
    if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;
    const std::filesystem::path dir(options.directory);
    std::string error;
    if (!check_directory(dir, error)) return fail(error);
    if (options.check) {
        RefinedModel model;
        if (!read_refined_csv_of(dir, model, error)) return fail(error + "; run b_wavetrak-refine");
        std::printf("%s was made from the b.in and b.out beside it\n",
                    (dir / "refined.csv").c_str());
        return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
    }
    // Taken before the files are read: a b.in or b.out that changes after this no longer
    // matches what refined.csv says it was made from.
    const std::string inputs = inputs_fingerprint(dir);
    RunFiles files("b_wavetrak-refine");
    if (!read_parameter_file(files, dir, Need::required, error) ||
        !read_signal_file(files, dir, error)) {
        return fail(error);
    }
    if (!std::filesystem::exists(dir / "b.out")) {
        return fail((dir / "b.out").string() + ": no such file: the refinement starts from " +
                    "b_wavetrak's fit; run b_wavetrak" +
                    (dir == "." ? std::string() : " in " + dir.string()) + " first");
    }
    if (!read_component_file(files, dir, Need::required, error) ||
        !read_reference_file(files, dir, error)) {
        return fail(error);
    }
    if (!check_signal(files, dir, error) ||
        !check_fit_current(files, dir, files.parameters.n_cases(), error)) {
        return fail(error);
    }
    const std::vector<Band>& bands = files.parameters.bands;

    WorkerPool pool(default_thread_count());
    RefineResult result;
    if (!refine(files.times(), files.values(), files.components(), bands, options.refine, pool,
                result, error)) {
        return fail((dir / "b.in").string() + ": " + error);
    }
    print_refinement(stdout, result, options.refine, options.time_unit);
    result.inputs = inputs;
    if (int status = write_results(dir, files, result, pool); status != 0) return status;
    if (std::fflush(stdout) != 0) return fail("standard output cannot be written");
    if (!result.converged) {
        std::fprintf(stderr,
                     "b_wavetrak-refine: the fit did not converge in %d iterations; the "
                     "results are written and marked as such\n",
                     result.iterations);
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return wavetrak::run_guarded("b_wavetrak-refine", [&] { return run(argc, argv); });
}
