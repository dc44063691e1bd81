#include "run/run_sequence.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "fit/band_search.h"
#include "formats/component_file.h"
#include "formats/point_pairs.h"
#include "formats/read_diagnostics.h"
#include "run/file_slots.h"
#include "run/input_files.h"
#include "run/progress.h"
#include "synth/synthesis.h"

namespace wavetrak {
namespace {

// What each slot holds in each phase. Slots below 2 are read, the others written.
enum FittingSlot { parameter_slot = 0, time_history_slot = 1, components_out_slot = 2 };
enum SynthesisSlot { components_in_slot = 0, reference_slot = 1, error_slot = 2, synth_slot = 3 };

double wall_clock_seconds() { return static_cast<double>(std::time(nullptr)); }

bool transcript_written(RunState& state) {
    if (std::fflush(state.transcript) == 0 && !std::ferror(state.transcript)) return true;
    std::fprintf(state.diagnostics, "b_wavetrak: error writing the transcript: %s\n",
                 std::strerror(errno));
    return false;
}

}  // namespace

void print_banner(std::FILE* transcript) {
    std::fputs("\n b_wavetrak  version 1.1   August 25, 2005\n", transcript);
    std::fputs("\n by the b_wavetrak maintainers, maintainers@b-wavetrak.example.org \n",
               transcript);
    std::fputs("\n This program performs a sine curve-fit for an input file. \n", transcript);
    std::fputs("\n The input file must be: time(sec) and amplitude(units) ", transcript);
    std::fputs("\n Format is free, but no header lines allowed.\n", transcript);
    std::fputs("\n Please enter the input filename. \n", transcript);
}

void report_elapsed(const RunState& state) {
    std::fprintf(state.transcript, "\n\n elapsed time = %12.5g sec\n",
                 wall_clock_seconds() - state.start_time);
}

void fit_case(RunState& state, std::FILE* components_out, WorkerPool& pool) {
    SearchSettings settings;
    settings.n_trials = state.n_trials;
    settings.dr = state.dr;
    settings.shortcuts = state.shortcuts;
    settings.fast = state.fast;
    settings.progress = state.progress;
    const auto points = static_cast<std::size_t>(state.n_points) + 1;
    SearchSignal signal{std::span<const double>(state.time).first(points),
                        std::span<double>(state.amplitude).first(points)};
    fit_band(signal, {state.f_low, state.f_high}, settings, state.generator, state.best,
             state.search_counts, components_out, state.transcript, pool);
}

bool synthesize_from_files(RunState& state, WorkerPool& pool) {
    const FileSlot& components_in = state.slots[components_in_slot];
    const FileSlot& reference_in = state.slots[reference_slot];
    const int n_components = read_components(components_in.file, state.components);
    const std::span<const Component> components =
        std::span<const Component>(state.components)
            .subspan(1, static_cast<std::size_t>(n_components));
    echo_components(state.transcript, components);
    report_loop_end(state.diagnostics, components_in.file, components_in.name, n_components,
                    max_components, "components");
    if (report_read_error(state.diagnostics, components_in.file, components_in.name)) return false;

    const int n_points = read_point_pairs(reference_in.file, reference_in.name, state.diagnostics,
                                          state.reference_time, state.reference);
    if (report_read_error(state.diagnostics, reference_in.file, reference_in.name)) return false;
    const auto points = static_cast<std::size_t>(n_points);
    synthesize(components, std::span<const double>(state.reference_time).subspan(1, points),
               std::span<double>(state.reference).subspan(1, points),
               std::span<double>(state.amplitude).subspan(1, points), state.slots[error_slot].file,
               state.slots[synth_slot].file, pool);
    return true;
}

bool open_and_read_inputs(RunState& state) {
    set_slot_name(state, parameter_slot, "wavetrak.in");
    set_slot_name(state, time_history_slot, "b.in");
    set_slot_name(state, components_out_slot, "b.out");
    std::fputs("\n\n", state.transcript);
    if (!open_slots(state, 3, true)) return false;
    std::fputs("\n", state.transcript);

    write_component_header(state.slots[components_out_slot].file);
    state.best = Component{};
    return read_inputs(state, state.slots[parameter_slot], state.slots[time_history_slot]);
}

void fit_cases(RunState& state, WorkerPool& pool) {
    // A progress line only where someone watches standard error (it is gone before the run
    // goes on); a forecast of a long run wherever standard error goes.
    std::optional<RunProgress> progress;
    if (state.n_cases > 0) {
        progress.emplace(state.diagnostics, state, isatty(fileno(state.diagnostics)) != 0);
        state.progress = progress->hook();
    }
    for (int k = 1; k <= state.n_cases; ++k) {
        if (progress) progress->start_case(k);
        std::fprintf(state.transcript, "\n frequency case %ld ", static_cast<long>(k));
        state.f_low = state.band_low[k];
        state.f_high = state.band_high[k];
        fit_case(state, state.slots[components_out_slot].file, pool);
        report_elapsed(state);
        std::fputs("\n", state.transcript);
        // A transcript sent to a file shows each case as it ends.
        std::fflush(state.transcript);
    }
    if (progress) progress->erase();
    state.progress = {};
}

bool close_fitting_files(RunState& state) {
    close_slot(state, parameter_slot);
    close_slot(state, time_history_slot);
    // A write that failed must not pass as a short fit.
    return close_output_slot(state, components_out_slot);
}

bool synthesis_phase(RunState& state, WorkerPool& pool) {
    set_slot_name(state, components_in_slot, "b.out");
    set_slot_name(state, reference_slot, "a.in");
    set_slot_name(state, error_slot, "error.out");
    set_slot_name(state, synth_slot, "synth.out");
    std::fputs("\n\n", state.transcript);
    if (!open_slots(state, 4, false)) return false;
    std::fputs("\n", state.transcript);

    if (!synthesize_from_files(state, pool)) return false;
    close_slot(state, components_in_slot);
    close_slot(state, reference_slot);
    bool error_written = close_output_slot(state, error_slot);
    bool synth_written = close_output_slot(state, synth_slot);
    if (!error_written || !synth_written) return false;

    std::fputs("\n\n Output Files \n", state.transcript);
    std::fputs("\n  Best trial function: synth.out", state.transcript);
    std::fputs("\n  Error file:          error.out", state.transcript);
    std::fputs("\n\n Please call the output files into your own plotting program. \n",
               state.transcript);
    std::fputs("\n Press any key to exit.\n\n", state.transcript);
    return true;
}

int fail_run(RunState& state) {
    close_all_slots(state);
    std::fflush(state.transcript);
    return 1;
}

void warn_if_reference_missing(RunState& state) {
    std::FILE* reference = std::fopen("a.in", "rb");
    if (reference != nullptr) {
        std::fclose(reference);
        return;
    }
    std::fprintf(state.diagnostics,
                 "b_wavetrak: a.in cannot be opened (%s): the fit will run, but the synthesis "
                 "will fail\n",
                 std::strerror(errno));
}

int run_wavetrak(RunState& state, WorkerPool& pool) {
    state.start_time = wall_clock_seconds();
    warn_if_reference_missing(state);
    print_banner(state.transcript);
    if (!open_and_read_inputs(state)) return fail_run(state);
    fit_cases(state, pool);
    if (!close_fitting_files(state)) return fail_run(state);
    if (!synthesis_phase(state, pool)) return fail_run(state);
    std::fputs("\n\n", state.transcript);
    return transcript_written(state) ? 0 : 1;
}

}  // namespace wavetrak
