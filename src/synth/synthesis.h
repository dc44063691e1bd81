#pragma once

#include <cstdio>

#include "pool/worker_pool.h"
#include "run/run_state.h"

namespace wavetrak {

// The second phase, on files the run sequence has opened: echoes the components read back from
// `components_in`, reads the reference points, evaluates the sum of the components at every
// reference time and writes the error and synthesized records. Returns false when an input
// reports a read error (a line on the diagnostics names it); write errors show when the run
// sequence closes the output files.
bool synthesize(RunState& state, const FileSlot& components_in, const FileSlot& reference_in,
                std::FILE* error_out, std::FILE* synth_out, WorkerPool& pool);

// The steps of the phase.
// Reads the components into `components`, echoing each; returns their count.
int read_and_echo_components(RunState& state, std::FILE* component_file, const char* file_name);
// Reads the reference points into `reference_time` and `reference`; returns their count.
int read_reference(RunState& state, std::FILE* reference_file, const char* file_name);
// Subtracts components 1..n_components from reference[1..n_points] in place and writes one
// record per point to each file: the error, and the sum of the components.
void synthesize_points(RunState& state, WorkerPool& pool, int n_components, int n_points,
                       std::FILE* error_out, std::FILE* synth_out);

}  // namespace wavetrak
