#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

namespace wavetrak {

// The version every program of the project reports.
inline constexpr const char* project_version = "1.1";

// Parses the command line by the usual conventions: -h/--help and --version print to standard
// output and end with status 0; a usage error prints a line and a pointer to --help on
// standard error and ends with status 2. Returns -1 when the program should go on, otherwise
// the exit status.
inline int parse_command_line(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", app.get_name().c_str(),
                     e.what(), app.get_name().c_str());
        return 2;
    }
    return -1;
}

// A failure of a companion program: its name and the message on standard error; status 1.
inline int report_failure(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

// Runs a companion's body and turns what it throws (memory exhausted, a file system error) into
// a failure with its message, instead of an abort.
template <class Body>
int run_guarded(const char* program, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        return report_failure(program, e.what());
    } catch (...) {
        return report_failure(program, "unexpected failure");
    }
}

}  // namespace wavetrak
