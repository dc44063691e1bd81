#pragma once

#include <cstdio>
#include <functional>

#include "fit/band_search.h"
#include "fit/generator.h"
#include "pool/worker_pool.h"
#include "run/progress.h"
#include "run/search_input.h"

namespace wavetrak {

// What the run carries from one band to the next: when it started, the generator, the winner
// of the band before (the second stage of the next starts from it) and how the trials were
// settled.
struct SearchState {
    double start_time = 0.0;
    Generator generator{};
    Component best{};
    SearchCounts counts{};
};

void print_banner(std::FILE* transcript);

// The search's settings for the run's input.
SearchSettings search_settings(const SearchInput& input, const RunSettings& settings);

// Fits `band` to the residual in `signal` with the state's generator and previous winner and
// prints the case's lines on the transcript: the case's component. With `display`, the trials
// done are shown on it as the search goes.
Component fit_case(const SearchSignal& signal, const Band& band, const SearchSettings& search,
                   const RunSettings& settings, SearchState& state, WorkerPool& pool,
                   RunProgress* display = nullptr);

// What is done with each case's component as the case ends (the run appends it to b.out).
using CaseSink = std::function<void(const Component&)>;

// Fits every band of `input` in turn, as the run's cases, to its values, which are left as the
// residual, handing each case's component to `done` as the case ends.
void fit_cases(SearchInput& input, const RunSettings& settings, SearchState& state,
               const CaseSink& done, WorkerPool& pool);

// The phases of a run in the working directory, in the order run_wavetrak calls them. Each
// opens the files it needs and closes them before it returns, and returns false when a file
// cannot be opened, read or written (the reason is on the transcript or the diagnostics).
//
// Reads "wavetrak.in" and "b.in" into `points` and fits every case, writing the components to
// "b.out". The tables are handed on for the synthesis to reuse: the fit no longer needs them.
bool fitting_phase(const RunSettings& settings, SearchState& state, WorkerPool& pool,
                   PointTable& points);
// Reads "b.out" and "a.in" back (the reference into `reference`), writes "error.out" and
// "synth.out" and prints the closing lines.
bool synthesis_phase(const RunSettings& settings, WorkerPool& pool, PointTable& reference);

// Says on the diagnostics channel, before the fit, when "a.in" cannot be opened: the
// synthesis would fail only after the whole fit.
void warn_if_reference_missing(const RunSettings& settings);

// The whole run: the fitting phase case by case, then the synthesis. Returns the exit status:
// 0 when the run completes, 1 when a file cannot be opened, read or written.
int run_wavetrak(const RunSettings& settings, WorkerPool& pool);

}  // namespace wavetrak
