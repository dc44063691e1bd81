#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_sequence.h"
#include "run/search_input.h"

namespace wavetrak::testing {

// A scratch file holding `content`, positioned at its start; closed by the caller.
std::FILE* input_file(std::string_view content);

// Everything `file` holds from where it stands to its end.
std::string rest_of(std::FILE* file);

// Everything written to `file` so far.
std::string contents(std::FILE* file);

// A run's settings writing its transcript and diagnostics to scratch files, an empty search
// input and a fresh search state.
struct TestState {
    TestState();
    ~TestState();
    TestState(const TestState&) = delete;
    TestState& operator=(const TestState&) = delete;
    std::string transcript();
    std::string diagnostics();
    RunSettings settings;
    SearchInput input;
    SearchState search;
};

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, std::string_view content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Runs the built program in `dir` with no arguments and no standard input.
struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};
ProgramResult run_program(const TempDir& dir);
// Runs a shell command line in `dir`, with no standard input.
ProgramResult run_command(const TempDir& dir, const std::string& command_line);
// The quoted path of a built companion program, such as "b_wavetrak-refine".
std::string tool(const std::string& name);
// Whether the companion programs were built beside the program (a build of the program alone
// has none).
bool companions_built();

// Copies the input files of the bundled example `name` into `dir`.
void copy_example(const TempDir& dir, const std::string& name);

// One command line of a program and what it must give: its status, and texts that standard
// output and standard error must hold.
struct CommandCase {
    std::string args;
    int status;
    std::string out;
    std::string err;
};
// Runs `program` (a quoted path) with each case's arguments in `dir` and checks each.
void expect_command_cases(const TempDir& dir, const std::string& program,
                          const std::vector<CommandCase>& cases);

// The transcript with every elapsed-time figure replaced by "#", for comparing runs.
std::string mask_elapsed(const std::string& transcript);

}  // namespace wavetrak::testing
