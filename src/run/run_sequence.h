#pragma once

#include "pool/worker_pool.h"
#include "run/run_state.h"

namespace wavetrak {

void print_banner(std::FILE* transcript);

// Prints the whole seconds since the start of the run.
void report_elapsed(const RunState& state);

// The phases of a run in the working directory, in the order run_wavetrak calls them. Each
// returns false when a file cannot be opened, read or written (the reason is on the transcript
// or the diagnostics); the files it opened are then still open, for fail_run to close.
//
// Opens "wavetrak.in", "b.in" and "b.out", writes the component file's leading field and reads
// the inputs.
bool open_and_read_inputs(RunState& state);
// Fits the current case (f_low to f_high) to the residual in `amplitude`, with the run's
// settings, generator and best component, appending the component to `components_out`.
void fit_case(RunState& state, std::FILE* components_out, WorkerPool& pool);
// Fits every frequency case in turn, appending its component to "b.out".
void fit_cases(RunState& state, WorkerPool& pool);
// Closes the fitting phase's files; "b.out" must be complete before it is read back.
bool close_fitting_files(RunState& state);
// On the synthesis phase's open slots: reads the components back and echoes them, reads the
// reference points, and writes the error and synthesized records (the synthesis is held in
// `amplitude`, whose residual the fit no longer needs). False when an input reports
// a read error (a line on the diagnostics names it); write errors show when the slots close.
bool synthesize_from_files(RunState& state, WorkerPool& pool);
// Reads "b.out" and "a.in" back, writes "error.out" and "synth.out" and prints the closing lines.
bool synthesis_phase(RunState& state, WorkerPool& pool);

// Says on the diagnostics channel, before the fit, when "a.in" cannot be opened: the
// synthesis would fail only after the whole fit.
void warn_if_reference_missing(RunState& state);

// Ends a run that failed: files still open are closed and the transcript is written out.
// Returns the exit status, 1.
int fail_run(RunState& state);

// The whole run: the fitting phase case by case, then the synthesis. Returns the exit status:
// 0 when the run completes, 1 when a file cannot be opened, read or written.
int run_wavetrak(RunState& state, WorkerPool& pool);

}  // namespace wavetrak
