#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "run/run_state.h"

namespace wavetrak {

// The parameter file into n_trials, n_cases, the band table and f_max, with the dialogue's
// questions on the transcript.
void read_parameters(RunState& state, std::FILE* file, const char* file_name);

// Time-history file: pairs of time and amplitude, at most max_points. Sets n_points and prints
// it. Returns false on a read error that is not the end of the file.
bool read_time_history(RunState& state, std::FILE* file, const char* file_name);

// The trial step: how many times the sample rate exceeds 16 samples per cycle of f_max,
// limited to 1..10 before any conversion, so no quotient can overflow it.
std::int32_t trial_step(double sample_rate, double f_max);

// sample_rate from the first and last point, and dr; prints both.
void derive_sampling(RunState& state);

// Says on the diagnostics channel what makes the sampling figures meaningless (fewer than 2
// points, times that do not increase) and which bands cannot hold a frequency of the record
// (half-width not positive, reaching 0 Hz, or beyond the Nyquist frequency).
void check_sampling(const RunState& state, const char* parameter_file,
                    const char* time_history_file);

// Reads the parameter file and the time-history file and derives the sampling figures. Returns
// false on a read error.
bool read_inputs(RunState& state, const FileSlot& parameters, const FileSlot& time_history);

}  // namespace wavetrak
