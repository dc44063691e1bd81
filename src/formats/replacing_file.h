#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace wavetrak {

// A file written under a temporary name beside its final one and renamed over it only when
// everything was written: a run that fails half-way leaves what was there before.
class ReplacingFile {
public:
    // Opens the temporary file; file() is null, with `error` set, when it cannot.
    ReplacingFile(const std::filesystem::path& path, std::string& error);
    ~ReplacingFile();  // removes the temporary file unless it was committed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    std::FILE* file() const { return file_; }
    // Closes the file and renames it to its final name; false, with `error` set and the
    // temporary file removed, when a write, the close or the rename failed.
    bool commit(std::string& error);

private:
    std::filesystem::path path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
};

// Replaces `path` with `text` through a ReplacingFile. False with `error` when it cannot.
bool replace_file_with(const std::filesystem::path& path, std::string_view text,
                       std::string& error);

}  // namespace wavetrak
