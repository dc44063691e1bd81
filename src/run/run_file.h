#pragma once

#include <cstdio>
#include <span>

#include "formats/read_diagnostics.h"

namespace wavetrak {

// One file of the run, by its fixed name: read as stored ("rb") or written as text ("w"). It is
// opened by the phase that needs it and closed when that phase ends, or, unchecked, when it goes
// out of scope.
class RunFile {
public:
    enum class Mode { read, write };
    RunFile(const char* name, Mode mode) : name_(name), mode_(mode) {}
    ~RunFile();
    RunFile(const RunFile&) = delete;
    RunFile& operator=(const RunFile&) = delete;

    const char* name() const { return name_; }
    std::FILE* get() const { return file_; }

    // Opens the file; false when it cannot be, with errno set.
    bool open();
    // Closes the file. False when it reports an earlier read or write error, or the close
    // itself fails (a full disk shows up here for buffered output); for an output file, a line
    // naming it then goes to the diagnostics, with `write_errno` as the reason where the close
    // gives none (the reason of a failed write that left nothing buffered).
    bool close(const Diagnostics& diagnostics, int write_errno = 0);

private:
    const char* name_;
    Mode mode_;
    std::FILE* file_ = nullptr;
};

// Opens `files` in order. With `announce`, each open is reported on the transcript. On the
// first failure the failure message is printed and false returned; later files stay unopened,
// so an output file behind the failing one is neither created nor emptied.
bool open_in_order(std::span<RunFile* const> files, bool announce, std::FILE* transcript,
                   const Diagnostics& diagnostics);

}  // namespace wavetrak
