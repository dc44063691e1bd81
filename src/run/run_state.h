#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "fit/band_search.h"
#include "fit/generator.h"
#include "formats/component.h"
#include "formats/component_file.h"
#include "formats/parameter_file.h"
#include "formats/point_pairs.h"

namespace wavetrak {

inline constexpr int slot_count = 4;

struct FileSlot {
    char name[20] = {};
    std::FILE* file = nullptr;
};

// Everything the run holds from start to end. Its tables are megabytes, so it lives on the heap;
// every table and value starts at zero, which the input reading relies on. Make it with
// make_run_state, which takes its zeros from the system's fresh pages instead of writing them:
// a small run never touches most of the tables.
struct RunState {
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
    // values become the error). The reference has its own times, so b.in's stay as they were;
    // the sum of the components at each reference time goes to `amplitude`, whose residual is
    // of no more use once the fit is done.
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

struct RunStateFree {
    void operator()(RunState* state) const;
};
using RunStatePtr = std::unique_ptr<RunState, RunStateFree>;

// A state with every byte zero but for the values above that are not (the generator's first
// state, the transcript and diagnostics streams, the shortcuts).
RunStatePtr make_run_state();

}  // namespace wavetrak
