/*
 * Supports the tests in two ways: scratch streams for code called in-process, and scratch
 * directories for programs run through the shell. A command runs inside a TempDir with its output
 * redirected to files there, which are read back into a ProgramResult and then removed, so a test
 * sees just the files it wrote or the command left. The table-driven checks and the example copier
 * build on those same directory helpers.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wavetrak::testing {

std::FILE* input_file(std::string_view content) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    std::fwrite(content.data(), 1, content.size(), file);
    // A stream opened for update needs a reposition between writing and reading; this one also
    // puts the reader at the first byte.
    std::rewind(file);
    return file;
}

std::string rest_of(std::FILE* file) {
    std::string rest;
    // The int keeps EOF distinct from a 0xFF byte, which a char could confuse with it.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        rest.push_back(static_cast<char>(c));
    return rest;
}

std::string contents(std::FILE* file) {
    std::fflush(file);
    // The position serves as the length, so the stream must stand at its end, where writing leaves
    // it. The seek below restores that, letting a test look midway and the run go on appending.
    long end = std::ftell(file);
    std::string text(static_cast<std::size_t>(end), '\0');
    std::rewind(file);
    std::size_t got = std::fread(text.data(), 1, text.size(), file);
    text.resize(got);
    std::fseek(file, 0, SEEK_END);
    return text;
}

TestState::TestState() {
    settings.transcript = std::tmpfile();
    settings.diagnostics = {std::tmpfile(), "b_wavetrak"};
}

TestState::~TestState() {
    std::fclose(settings.transcript);
    std::fclose(settings.diagnostics.file);
}

std::string TestState::transcript() { return contents(settings.transcript); }
std::string TestState::diagnostics() { return contents(settings.diagnostics.file); }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wavetrak-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and afterwards
    // holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, std::string_view content) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::read(const std::string& name) const {
    // A file that cannot be opened reads as an empty string; use exists() to tell the two apart.
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempDir::exists(const std::string& name) const {
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path_ / name));
}

ProgramResult run_command(const TempDir& dir, const std::string& command_line) {
    // The redirections bind to the last command of command_line: in "a | b" just b's output is
    // captured.
    std::string command = "cd '" + dir.path().string() + "' && " + command_line +
                          " > .transcript 2> .diagnostics < /dev/null";
    int raw = std::system(command.c_str());
    ProgramResult result;
    // system() returns a wait status, not the exit code: on Linux exit 2 arrives as 512. An
    // abnormal end of the shell gives -1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = dir.read(".transcript");
    result.err = dir.read(".diagnostics");
    std::filesystem::remove(dir.path() / ".transcript");
    std::filesystem::remove(dir.path() / ".diagnostics");
    return result;
}

ProgramResult run_program(const TempDir& dir) { return run_command(dir, "'" WAVETRAK_BINARY "'"); }

std::string tool(const std::string& name) {
    std::string quoted = "'";
    quoted += (std::filesystem::path(WAVETRAK_BINARY).parent_path() / name).string();
    quoted += "'";
    return quoted;
}

bool companions_built() { return WAVETRAK_COMPANIONS_BUILT != 0; }

void copy_example(const TempDir& dir, const std::string& name) {
    const std::filesystem::path source =
        std::filesystem::path(WAVETRAK_SOURCE_DIR) / "examples" / name;
    for (const char* input : {"wavetrak.in", "b.in", "a.in"}) {
        std::ifstream in(source / input, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        dir.write(input, text.str());
    }
}

void expect_command_cases(const TempDir& dir, const std::string& program,
                          const std::vector<CommandCase>& cases) {
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.args);
        ProgramResult r = run_command(dir, program + " " + c.args);
        EXPECT_EQ(r.status, c.status);
        // An empty expected text is found at position 0, so such a case accepts whatever was
        // printed.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// Copies the text between figures and drops the padding too, so widths do not matter: "elapsed
// time =   1.25 s" becomes "elapsed time = # s".
std::string mask_elapsed(const std::string& transcript) {
    const std::string label = "elapsed time = ";
    std::string masked;
    std::size_t copied = 0;
    for (std::size_t at = transcript.find(label); at != std::string::npos;
         at = transcript.find(label, at + 1)) {
        std::size_t value = transcript.find_first_not_of(' ', at + label.size());
        std::size_t end = value == std::string::npos ? value : transcript.find(' ', value);
        // With no figure, or no space to end it, the rest is left for the final append to copy
        // unchanged.
        if (end == std::string::npos) break;
        masked.append(transcript, copied, at + label.size() - copied);
        masked.push_back('#');
        copied = end;
    }
    masked.append(transcript, copied, std::string::npos);
    return masked;
}

}  // namespace wavetrak::testing
