#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "formats/parameter_file.h"
#include "formats/read_diagnostics.h"
#include "formats/record.h"
#include "formats/result.h"

namespace wavetrak {

// A finished run's files in one directory, read the way the program reads them: the same
// readers, the same read loops and limits. Only the program itself writes a transcript; the
// readers' remarks on input they stopped on go to `diagnostics`.
struct RunFiles {
    // `program` leads the readers' remarks on standard error.
    explicit RunFiles(const char* program);
    Diagnostics diagnostics;

    Parameters parameters;          // from wavetrak.in
    PointTable signal;              // b.in
    PointTable reference;           // a.in
    std::vector<Component> fitted;  // b.out
    bool has_reference = false;     // a.in was there and read

    std::span<const double> times() const { return signal.times(); }
    std::span<const double> values() const { return signal.values(); }
    std::span<const Component> components() const { return fitted; }
    std::span<const double> reference_times() const { return reference.times(); }
    std::span<const double> reference_values() const { return reference.values(); }
};

enum class Need { required, optional };

// Each reads one file of `dir` into `files`. A required file that cannot be opened or read
// gives the failure saying which and why; an optional one that is missing is no failure and
// reads nothing.
Status read_parameter_file(RunFiles& files, const std::filesystem::path& dir, Need need);
Status read_signal_file(RunFiles& files, const std::filesystem::path& dir);
Status read_component_file(RunFiles& files, const std::filesystem::path& dir, Need need);
Status read_reference_file(RunFiles& files, const std::filesystem::path& dir);

// Whether b.in's points, as read into `files`, make a record that a spectrum or a fit can use:
// at least 2 points, at increasing times, every time and value finite and every value's square
// too. Otherwise the failure says what the program says of them, with the line in b.in and
// what to do.
Status check_signal(const RunFiles& files, const std::filesystem::path& dir);

// Whether the b.out read into `files` is the finished fit of the b.in beside it: the failure
// names the command to run when b.out is older than b.in (fitted to other data) or holds fewer
// components than `n_bands` (a run that did not finish). Call after both are read.
Status check_fit_current(const RunFiles& files, const std::filesystem::path& dir, int n_bands);

// Whether `dir` is a directory; otherwise a message saying what it is.
Status check_directory(const std::filesystem::path& dir);

}  // namespace wavetrak
