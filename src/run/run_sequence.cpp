#include "run/run_sequence.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "formats/component_file.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"
#include "formats/record_writer.h"
#include "run/run_file.h"
#include "synth/synthesis.h"

namespace wavetrak {
namespace {

double wall_clock_seconds() { return static_cast<double>(std::time(nullptr)); }

void report_elapsed(std::FILE* transcript, double start_time) {
    std::fprintf(transcript, "\n\n elapsed time = %12.5g sec\n", wall_clock_seconds() - start_time);
}

bool transcript_written(const RunSettings& settings) {
    if (std::fflush(settings.transcript) == 0 && !std::ferror(settings.transcript)) return true;
    std::fprintf(settings.diagnostics.file, "%s: error writing the transcript: %s\n",
                 settings.diagnostics.program, std::strerror(errno));
    return false;
}

// A case's lines on the transcript: the residual's statistics, the table of accepted trials and
// the statistics of the new residual; the trials done go on to the display, when there is one.
class CaseTranscript final : public SearchObserver {
public:
    CaseTranscript(std::FILE* transcript, RunProgress* display)
        : transcript_(transcript), display_(display) {}

    void started(const Statistics& residual) override {
        std::fprintf(transcript_, "\n ave=%12.4g  sd=%12.4g", residual.ave, residual.sd);
        std::fputs("\n\n  Trial     Error      Amplitude   Freq(Hz)   Phase(rad) \n", transcript_);
    }
    void accepted(std::int64_t trial, double error, const Component& c) override {
        std::fprintf(transcript_, "\n %6ld  %13.4e  %9.4f %9.4f %9.4f", static_cast<long>(trial),
                     error, c.amp, c.omega / two_pi, c.phase);
    }
    void finished(const Statistics& residual) override {
        std::fprintf(transcript_, "\n %12.4g %12.4g", residual.ave, residual.sd);
    }
    bool wants_progress() const override { return display_ != nullptr; }
    void trials_done(std::int64_t done) override { display_->trials_done(done); }

private:
    std::FILE* transcript_;
    RunProgress* display_;
};

// The echo of the components read back, one line each, the frequency in Hz.
void echo_components(std::FILE* transcript, std::span<const Component> components) {
    for (const Component& c : components) {
        std::fprintf(transcript, "\n amp=%10.4f   freq=%10.3f   phase=%10.3f", c.amp,
                     c.omega / two_pi, c.phase);
    }
}

// Reads the components and the reference (into `reference`) from the open input files, echoes
// the components and writes the error and synthesized records. False when an input reports a
// read error (a line on the diagnostics names it); write errors show when the outputs close,
// their reasons in `write_errors`.

bool synthesize_files(const RunFile& components_in, const RunFile& reference_in,
                      const RunFile& error_out, const RunFile& synth_out,
                      const RunSettings& settings, WorkerPool& pool, PointTable& reference,
                      std::array<int, 2>& write_errors) {
    const Diagnostics& diagnostics = settings.diagnostics;
    std::vector<Component> components;
    const int n_components = read_components(components_in.get(), components);
    echo_components(settings.transcript, components);
    report_loop_end(diagnostics, components_in.get(), components_in.name(), n_components,
                    max_components, "components");
    if (report_read_error(diagnostics, components_in.get(), components_in.name())) return false;

    auto read_jobs = pool.runner();
    read_point_pairs(reference_in.get(), reference_in.name(), diagnostics, reference,
                     JobRunner(read_jobs));
    if (report_read_error(diagnostics, reference_in.get(), reference_in.name())) return false;
    // The points a chunk at a time, each part of a chunk summed and formatted by one job, the
    // time formatted once for both records; the sums are kept only until formatted. Write
    // errors show in the files' error flags, when they close.
    const std::span<const double> times = reference.times();
    const std::span<double> error = reference.values();
    using Writer = ChunkWriter<2>;
    Writer writer(max_record_length, times.size());
    auto format = [&](std::size_t begin, std::size_t end, Writer::Outputs out) {
        std::array<double, Writer::max_part_rows> sums;
        const std::size_t count = end - begin;
        synthesize(components, times.subspan(begin, count), error.subspan(begin, count),
                   std::span(sums).first(count));
        Writer::Lengths lengths{};
        for (std::size_t k = begin; k < end; ++k) {
            const auto [e, s] = format_record_pair(out[0] + lengths[0], out[1] + lengths[1],
                                                   times[k], error[k], sums[k - begin]);
            lengths[0] += e;
            lengths[1] += s;
        }
        return lengths;
    };
    auto run_jobs = pool.runner();
    writer.write({error_out.get(), synth_out.get()}, times.size(), format, run_jobs);
    write_errors = {writer.write_error(0), writer.write_error(1)};
    return true;
}

}  // namespace

void print_banner(std::FILE* transcript) {
    std::fputs("\n b_wavetrak  version " WAVETRAK_VERSION "   August 25, 2005\n", transcript);
    std::fputs("\n by the b_wavetrak maintainers, maintainers@b-wavetrak.example.org \n",
               transcript);
    std::fputs("\n This program performs a sine curve-fit for an input file. \n", transcript);
    std::fputs("\n The input file must be: time(sec) and amplitude(units) ", transcript);
    std::fputs("\n Format is free, but no header lines allowed.\n", transcript);
    std::fputs("\n Please enter the input filename. \n", transcript);
}

SearchSettings search_settings(const SearchInput& input, const RunSettings& settings) {
    SearchSettings search;
    search.n_trials = input.parameters.n_trials;
    search.dr = input.dr;
    search.shortcuts = settings.shortcuts;
    search.fast = settings.fast;
    return search;
}

Component fit_case(const SearchSignal& signal, const Band& band, const SearchSettings& search,
                   const RunSettings& settings, SearchState& state, WorkerPool& pool,
                   RunProgress* display) {
    CaseTranscript transcript(settings.transcript, display);
    const BandFit fit =
        fit_band(signal, band, search, state.best, state.generator, transcript, pool);
    state.best = fit.component;
    state.counts += fit.counts;
    return fit.component;
}

void fit_cases(SearchInput& input, const RunSettings& settings, SearchState& state,
               const CaseSink& done, WorkerPool& pool) {
    const std::vector<Band>& bands = input.parameters.bands;
    // A progress line only where someone watches standard error (it is gone before the run
    // goes on); a forecast of a long run wherever standard error goes.
    std::optional<RunProgress> display;
    if (!bands.empty()) {
        display.emplace(settings.diagnostics, input,
                        isatty(fileno(settings.diagnostics.file)) != 0);
    }
    const SearchSettings search = search_settings(input, settings);
    const SearchSignal signal{input.points.times(), input.points.values()};
    for (std::size_t k = 0; k < bands.size(); ++k) {
        const int case_number = static_cast<int>(k) + 1;
        if (display) display->start_case(case_number);
        std::fprintf(settings.transcript, "\n frequency case %ld ", static_cast<long>(case_number));
        done(fit_case(signal, bands[k], search, settings, state, pool,
                      display ? &*display : nullptr));
        report_elapsed(settings.transcript, state.start_time);
        std::fputs("\n", settings.transcript);
        // A transcript sent to a file shows each case as it ends.
        std::fflush(settings.transcript);
    }
    if (display) display->erase();
}

bool fitting_phase(const RunSettings& settings, SearchState& state, WorkerPool& pool,
                   PointTable& points) {
    RunFile parameters("wavetrak.in", RunFile::Mode::read);
    RunFile time_history("b.in", RunFile::Mode::read);
    RunFile components_out("b.out", RunFile::Mode::write);
    const std::array<RunFile*, 3> files{&parameters, &time_history, &components_out};
    std::fputs("\n\n", settings.transcript);
    if (!open_in_order(files, true, settings.transcript, settings.diagnostics)) return false;
    std::fputs("\n", settings.transcript);

    write_component_header(components_out.get());
    SearchInput input(std::move(points));
    auto run_jobs = pool.runner();
    if (!read_search_input(parameters, time_history, settings, input, JobRunner(run_jobs))) {
        return false;
    }
    std::FILE* const b_out = components_out.get();
    fit_cases(
        input, settings, state, [b_out](const Component& c) { write_component(b_out, c); }, pool);
    points = std::move(input.points);
    parameters.close(settings.diagnostics);
    time_history.close(settings.diagnostics);
    // A write that failed must not pass as a short fit; b.out is complete before it is read.
    return components_out.close(settings.diagnostics);
}

bool synthesis_phase(const RunSettings& settings, WorkerPool& pool, PointTable& reference) {
    RunFile components_in("b.out", RunFile::Mode::read);
    RunFile reference_in("a.in", RunFile::Mode::read);
    RunFile error_out("error.out", RunFile::Mode::write);
    RunFile synth_out("synth.out", RunFile::Mode::write);
    const std::array<RunFile*, 4> files{&components_in, &reference_in, &error_out, &synth_out};
    std::fputs("\n\n", settings.transcript);
    if (!open_in_order(files, false, settings.transcript, settings.diagnostics)) return false;
    std::fputs("\n", settings.transcript);

    std::array<int, 2> write_errors{};
    if (!synthesize_files(components_in, reference_in, error_out, synth_out, settings, pool,
                          reference, write_errors)) {
        return false;
    }
    components_in.close(settings.diagnostics);
    reference_in.close(settings.diagnostics);
    const bool error_written = error_out.close(settings.diagnostics, write_errors[0]);
    const bool synth_written = synth_out.close(settings.diagnostics, write_errors[1]);
    if (!error_written || !synth_written) return false;

    std::FILE* transcript = settings.transcript;
    std::fputs("\n\n Output Files \n", transcript);
    std::fputs("\n  Best trial function: synth.out", transcript);
    std::fputs("\n  Error file:          error.out", transcript);
    std::fputs("\n\n Please call the output files into your own plotting program. \n", transcript);
    std::fputs("\n Press any key to exit.\n\n", transcript);
    return true;
}

void warn_if_reference_missing(const RunSettings& settings) {
    std::FILE* reference = std::fopen("a.in", "rb");
    if (reference != nullptr) {
        std::fclose(reference);
        return;
    }
    std::fprintf(settings.diagnostics.file,
                 "%s: a.in cannot be opened (%s): the fit will run, but the synthesis will fail\n",
                 settings.diagnostics.program, std::strerror(errno));
}

int run_wavetrak(const RunSettings& settings, WorkerPool& pool) {
    SearchState state;
    state.start_time = wall_clock_seconds();
    warn_if_reference_missing(settings);
    print_banner(settings.transcript);
    // A phase that fails has closed its files; the transcript is written out before the end.
    // The record's tables, read into by the fit and then by the synthesis.
    PointTable points;
    const bool done =
        fitting_phase(settings, state, pool, points) && synthesis_phase(settings, pool, points);
    if (!done) {
        std::fflush(settings.transcript);
        return 1;
    }
    std::fputs("\n\n", settings.transcript);
    return transcript_written(settings) ? 0 : 1;
}

}  // namespace wavetrak
