#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "fit/component.h"
#include "fit/component_file.h"
#include "fit/generator.h"

namespace wavetrak {

// Table capacities. Tables are indexed from 1, so a table of N slots holds N - 1 values.
inline constexpr int point_slots = 200000;
inline constexpr int max_points = point_slots - 1;
inline constexpr int case_slots = 2000;
inline constexpr int max_cases = case_slots - 1;
inline constexpr int slot_count = 4;

struct FileSlot {
    char name[20] = {};
    std::FILE* file = nullptr;
};

// How the search settled its trials, counted over the whole run.
struct SearchCounts {
    std::int64_t zero_amplitude = 0;  // the residual's own size, no sum
    std::int64_t fast = 0;            // rejected on the vector sine's certified floor
    std::int64_t too_close = 0;       // the floor could not decide; summed exactly
    std::int64_t exact = 0;           // summed exactly; no shortcut applied
};

// Told now and then how many trials of the current case are done, when a progress display is
// attached; none is by default.
struct ProgressHook {
    void (*trials_done)(void* context, std::int64_t done) = nullptr;
    void* context = nullptr;
};

// Everything the run holds from start to end. Its tables are megabytes, so it lives on the heap;
// every table and value starts at zero, which the input reading relies on. Make it with
// make_run_state, which takes its zeros from the system's fresh pages instead of writing them:
// a small run never touches most of the tables.
struct RunState {
    double pi = 0.0;
    double two_pi = 0.0;
    double start_time = 0.0;
    std::array<FileSlot, slot_count> slots{};

    std::int32_t n_trials = 0;
    std::int32_t n_cases = 0;
    std::array<double, case_slots> band_low{};
    std::array<double, case_slots> band_high{};
    double f_max = 0.0;

    std::array<double, point_slots> time{};
    std::array<double, point_slots> amplitude{};
    std::int32_t n_points = 0;
    double sample_rate = 0.0;
    std::int32_t dr = 0;

    Component best{};
    double f_low = 0.0;
    double f_high = 0.0;
    Generator generator{};

    // Synthesis tables: the components read back, and the reference times and values (the
    // values become the error). The reference has its own times, so b.in's stay as they were.
    std::array<Component, max_components + 1> components{};
    std::array<double, point_slots> reference_time{};
    std::array<double, point_slots> reference{};

    // Where the transcript and the diagnostics go.
    std::FILE* transcript = stdout;
    std::FILE* diagnostics = stderr;
    // The search skips work whose result cannot matter: `shortcuts` for the early stop and the
    // zero-amplitude size, `fast` for the vector sine's rejection. Off only to measure what
    // they save or to test that they change nothing.
    bool shortcuts = true;
    bool fast = true;
    SearchCounts search_counts{};
    ProgressHook progress{};
};

// Sets pi and two_pi: pi from the arc tangent, so it is the double nearest the true value.
void init_constants(RunState& state);

struct RunStateFree {
    void operator()(RunState* state) const;
};
using RunStatePtr = std::unique_ptr<RunState, RunStateFree>;

// A state with every byte zero but for the values above that are not (the generator's first
// state, the transcript and diagnostics streams, the shortcuts), and with pi set.
RunStatePtr make_run_state();

}  // namespace wavetrak
