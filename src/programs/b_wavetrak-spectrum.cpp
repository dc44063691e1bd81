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

namespace {

int fail(const std::string& message) {
    return wavetrak::report_failure("b_wavetrak-spectrum", message);
}

}  // namespace

int run(int argc, char** argv) {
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
    std::string directory = ".";
    int propose = 0;
    double max_frequency = 0.0;
    app.add_option("DIRECTORY", directory, "the record's directory, holding b.in (default: .)");
    app.add_option("--propose", propose,
                   "print a complete wavetrak.in with bands around the K strongest peaks, found "
                   "by prewhitening, and write nothing else")
        ->option_text("K")
        ->check(CLI::Range(1, 1999));
    app.add_option("--max-frequency", max_frequency,
                   "highest frequency (Hz); default the Nyquist frequency of the mean rate")
        ->option_text("F")
        ->check(CLI::PositiveNumber);
    app.set_version_flag("--version", std::string("b_wavetrak-spectrum ") + project_version);
    if (int status = parse_command_line(app, argc, argv); status >= 0) return status;

    const std::filesystem::path dir(directory);
    std::string error;
    if (!check_directory(dir, error)) return fail(error);
    RunFiles files;
    if (!read_signal_file(files, dir, error)) return fail(error);
    std::span<const double> times = files.times();
    std::span<const double> values = files.values();
    if (!check_finite(times, values, (dir / "b.in").string(), error)) return fail(error);
    Sampling sampling = describe_sampling(times);
    if (!(sampling.span > 0.0)) {
        return fail((dir / "b.in").string() + ": needs at least 2 points at increasing times");
    }
    WorkerPool pool(default_thread_count());

    if (propose > 0) {
        if (!read_parameter_file(files, dir, Need::optional, error)) return fail(error);
        int trials = files.parameters.n_trials > 0 ? files.parameters.n_trials : 300;
        std::vector<ProposedBand> bands =
            propose_bands(times, values, propose, max_frequency, pool);
        std::printf("%d\n%zu\n", trials, bands.size());
        for (const ProposedBand& b : bands) std::printf("%.7g %.7g\n", b.centre, b.half_width);
        if (static_cast<int>(bands.size()) < propose) {
            std::fprintf(stderr, "b_wavetrak-spectrum: only %zu peaks could be proposed\n",
                         bands.size());
        }
        return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
    }

    if (!read_component_file(files, dir, Need::optional, error)) return fail(error);
    // The residual as the synthesis forms it, in stretches on the pool.
    std::vector<double> residual(values.begin(), values.end());
    constexpr int stretches = 64;
    auto subtract = [&](int part) {
        std::size_t first = times.size() * static_cast<std::size_t>(part) / stretches;
        std::size_t last = times.size() * static_cast<std::size_t>(part + 1) / stretches;
        for (std::size_t i = first; i < last; ++i) {
            for (const Component& c : files.components())
                residual[i] -= component_value(c, times[i]);
        }
    };
    pool.run(stretches, subtract);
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
    std::vector<Spectrum> spectra = amplitude_spectra(times, inputs, max_frequency, 10, pool);

    const Spectrum& s = spectra[0];
    std::vector<double> freqs(s.amplitude.size());
    for (std::size_t j = 0; j < freqs.size(); ++j) freqs[j] = static_cast<double>(j) * s.df;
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

int main(int argc, char** argv) {
    return wavetrak::run_guarded("b_wavetrak-spectrum", [&] { return run(argc, argv); });
}
