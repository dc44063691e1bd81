/*
 * Ties each stdio stream to an object that closes it, and opens a phase's files as a group.
 * Callers use close to learn whether the data got through, since the destructor discards that
 * result.
 */
#include "run/run_file.h"

#include <cerrno>
#include <cstring>

namespace wavetrak {

RunFile::~RunFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool RunFile::open() {
    file_ = std::fopen(name_, mode_ == Mode::read ? "rb" : "w");
    return file_ != nullptr;
}

bool RunFile::close(const Diagnostics& diagnostics, int write_errno) {
    if (file_ == nullptr) return true;
    // Cleared so that a nonzero code below comes from the calls made here and not from older work.
    errno = 0;
    const bool had_error = std::ferror(file_) != 0;
    const bool closed = std::fclose(file_) == 0;
    // The stream is gone even when fclose fails, so the destructor must not close it again.
    file_ = nullptr;
    if (closed && !had_error) return true;
    if (mode_ == Mode::write) {
        const int code = errno != 0 ? errno : write_errno;
        const char* reason = code != 0 ? std::strerror(code) : "write failed";
        std::fprintf(diagnostics.file, "%s: error writing %s: %s\n", diagnostics.program, name_,
                     reason);
    }
    return false;
}

bool open_in_order(std::span<RunFile* const> files, bool announce, std::FILE* transcript,
                   const Diagnostics& diagnostics) {
    for (RunFile* file : files) {
        if (!file->open()) {
            // Taken first, because the printing that follows may change errno.
            const char* reason = std::strerror(errno);
            std::fprintf(transcript, "\n Failed to open file: %s \n", file->name());
            // Also where a transcript sent to a file would hide it.
            std::fprintf(diagnostics.file, "%s: Failed to open file: %s (%s)\n",
                         diagnostics.program, file->name(), reason);
            return false;
        }
        if (announce) std::fprintf(transcript, " File: %s opened. \n", file->name());
    }
    return true;
}

}  // namespace wavetrak
