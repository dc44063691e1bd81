#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/component.h"
#include "formats/record_writer.h"
#include "formats/refined_csv.h"
#include "formats/run_files.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/propose.h"
#include "synth/synthesis.h"

namespace {

int fail(const std::string& message) {
    return wavetrak::report_failure("b_wavetrak-spectrum", message);
}

struct Options {
    std::string directory = ".";
    int propose = 0;
    double max_frequency = 0.0;
};

// -1 to go on, otherwise the exit status.
int parse_options(int argc, char** argv, Options& options) {
    using namespace wavetrak;
    CLI::App app(
        "Amplitude spectrum of a record and of what the fit leaves. Writes spectrum.out beside "
        "the\n"
        "inputs: frequency (Hz), amplitude of b.in, amplitude of b.in less the components of\n"
        "b.out, and of b.in less the refined model when refined.csv is there. A sine of\n"
        "amplitude A gives a peak of height A.\n\n"
        "Example:\n  b_wavetrak-spectrum --propose 3 > wavetrak.in && b_wavetrak\n"
        "  b_wavetrak-spectrum --max-frequency 200 runs/r17\n",
        "b_wavetrak-spectrum");
    app.add_option("DIRECTORY", options.directory,
                   "the record's directory, holding b.in (default: .)");
    app.add_option("--propose", options.propose,
                   "print a complete wavetrak.in with bands around the K strongest peaks, found "
                   "by prewhitening, and write nothing else")
        ->option_text("K")
        ->check(CLI::Range(1, 1999));
    app.add_option("--max-frequency", options.max_frequency,
                   "highest frequency (Hz); default the Nyquist frequency of the mean rate")
        ->option_text("F")
        ->check(CLI::PositiveNumber);
    app.set_version_flag("--version", std::string("b_wavetrak-spectrum ") + project_version);
    return parse_command_line(app, argc, argv);
}

// A complete parameter file on standard output: the trial count of the wavetrak.in beside the
// record (300 where there is none), then the proposed bands.
int print_proposal(wavetrak::RunFiles& files, const std::filesystem::path& dir,
                   const Options& options, wavetrak::WorkerPool& pool) {
    using namespace wavetrak;
    std::string error;
    if (!read_parameter_file(files, dir, Need::optional, error)) return fail(error);
    int trials = files.parameters.n_trials > 0 ? files.parameters.n_trials : 300;
    std::vector<ProposedBand> bands =
        propose_bands(files.times(), files.values(), options.propose, options.max_frequency, pool);
    std::printf("%d\n%zu\n", trials, bands.size());
    for (const ProposedBand& b : bands) std::printf("%.7g %.7g\n", b.centre, b.half_width);
    if (static_cast<int>(bands.size()) < options.propose) {
        std::fprintf(stderr, "b_wavetrak-spectrum: only %zu peaks could be proposed\n",
                     bands.size());
    }
    return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
}

// spectrum.out: b.in, b.in less b.out's components, and b.in less the refined model where
// refined.csv is there.
int write_spectrum(wavetrak::RunFiles& files, const std::filesystem::path& dir,
                   const Options& options, wavetrak::WorkerPool& pool) {
    using namespace wavetrak;
    std::string error;
    if (!read_component_file(files, dir, Need::optional, error)) return fail(error);
    std::span<const double> times = files.times();
    std::span<const double> values = files.values();
    std::vector<double> residual(values.begin(), values.end());
    subtract_components(files.components(), times, residual, pool);
    std::vector<std::span<const double>> inputs = {values, residual};
    std::string described = "b.in, b.in less b.out's components";
    std::vector<double> refined_residual;
    const std::filesystem::path refined_path = dir / "refined.csv";
    if (std::filesystem::exists(refined_path)) {
        RefinedModel refined;
        if (!read_refined_csv(refined_path, refined, error)) return fail(error);
        refined_residual.resize(times.size());
        for (std::size_t i = 0; i < times.size(); ++i) {
            refined_residual[i] = values[i] - refined_value(refined, times[i]);
        }
        inputs.push_back(refined_residual);
        described += ", b.in less the refined model";
    }
    std::vector<Spectrum> spectra =
        amplitude_spectra(times, inputs, options.max_frequency, 10, pool);

    const Spectrum& s = spectra[0];
    std::vector<double> freqs(s.amplitude.size());
    for (std::size_t j = 0; j < freqs.size(); ++j) freqs[j] = s.frequency(j);
    std::vector<std::span<const double>> columns = {freqs};
    for (const Spectrum& spectrum : spectra) columns.push_back(spectrum.amplitude);
    auto run_jobs = [&pool](int count, auto& job) { pool.run(count, job); };
    if (!write_column_file(dir / "spectrum.out", columns, run_jobs, error)) return fail(error);
    std::printf(
        "%s: %zu frequencies from 0 to %.7g Hz in steps of %.7g Hz (%s)\n",
        (dir / "spectrum.out").c_str(), freqs.size(), freqs.back(), s.df,
        s.by_fft ? "FFT: the times are evenly spaced" : "least squares: the times are uneven");
    std::printf("columns: frequency (Hz), amplitude of %s\n", described.c_str());
    if (files.n_components == 0) {
        std::printf("b.out holds no components: the residual is b.in itself\n");
    }
    return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
}

int run(int argc, char** argv) {
    using namespace wavetrak;
    Options options;
    if (int status = parse_options(argc, argv, options); status >= 0) return status;
    const std::filesystem::path dir(options.directory);
    std::string error;
    if (!check_directory(dir, error)) return fail(error);
    RunFiles files;
    if (!read_signal_file(files, dir, error)) return fail(error);
    if (!check_finite(files.times(), files.values(), (dir / "b.in").string(), error)) {
        return fail(error);
    }
    if (!(describe_sampling(files.times()).span > 0.0)) {
        return fail((dir / "b.in").string() + ": needs at least 2 points at increasing times");
    }
    WorkerPool pool(default_thread_count());
    return options.propose > 0 ? print_proposal(files, dir, options, pool)
                               : write_spectrum(files, dir, options, pool);
}

}  // namespace

int main(int argc, char** argv) {
    return wavetrak::run_guarded("b_wavetrak-spectrum", [&] { return run(argc, argv); });
}
