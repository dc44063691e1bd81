#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "refine/refine.h"

namespace wavetrak {

// The readable table of a refinement, for standard output.
void print_refinement(std::FILE* out, const RefineResult& result, const RefineOptions& options);

// refined.csv: a header, one row per component, then the offset's row when it was fitted.
// Numbers to 17 significant digits. False with `error` when the file cannot be written.
bool write_refined_csv(const std::filesystem::path& path, const RefineResult& result,
                       const RefineOptions& options, std::string& error);

// Reads refined.csv back: the components' amp, freq_hz and phase, and the offset (0 without an
// offset row). False with `error` when the file cannot be read or is not a refined.csv.
bool read_refined_csv(const std::filesystem::path& path, RefineResult& result, std::string& error);

// The header of refined.csv, which readers of the file may rely on.
inline constexpr const char* refined_csv_header =
    "component,amp,amp_sd,freq_hz,freq_hz_sd,phase,phase_sd,snr,note";

}  // namespace wavetrak
