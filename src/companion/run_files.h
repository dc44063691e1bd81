#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "pool/worker_pool.h"
#include "run/run_state.h"

namespace wavetrak {

// A finished run's files in one directory, read the way the program reads them: the same
// reader, the same read loops and limits. Only the program itself writes a transcript; the
// readers' remarks on input they stopped on go to `diagnostics`.
struct RunFiles {
    RunFiles();
    RunStatePtr state;  // parameters, b.in's points, b.out's components, a.in's points
    int n_components = 0;
    int n_reference = 0;
    bool has_reference = false;  // a.in was there and read

    std::span<const double> times() const;
    std::span<const double> values() const;
    std::span<const Component> components() const;
    std::span<const double> reference_times() const;
    std::span<const double> reference_values() const;
};

enum class Need { required, optional };

// Each reads one file of `dir` into `files`. A required file that cannot be opened or read
// gives false with `error` saying which and why; an optional one that is missing gives true
// and reads nothing.
bool read_parameter_file(RunFiles& files, const std::filesystem::path& dir, Need need,
                         std::string& error);
bool read_signal_file(RunFiles& files, const std::filesystem::path& dir, std::string& error);
bool read_component_file(RunFiles& files, const std::filesystem::path& dir, Need need,
                         std::string& error);
bool read_reference_file(RunFiles& files, const std::filesystem::path& dir, std::string& error);

// Writes one "\n %14.7e \t %14.7e \t ..." record per row of equally long columns to `path`,
// formatted on the pool a chunk at a time. False with `error` when it cannot be written.
bool write_column_records(const std::filesystem::path& path,
                          std::span<const std::span<const double>> columns, WorkerPool& pool,
                          std::string& error);

// Whether every time and value of a record is a finite number; otherwise false with `error`
// naming the first point that is not (a value such as 1e999 reads as an infinity).
bool check_finite(std::span<const double> times, std::span<const double> values,
                  const std::string& file_name, std::string& error);

// Whether `dir` is a directory; otherwise a message saying what it is.
bool check_directory(const std::filesystem::path& dir, std::string& error);

}  // namespace wavetrak
