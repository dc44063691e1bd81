#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/result.h"

namespace wavetrak {

// A file written under a temporary name beside its final one and renamed over it only when
// everything was written: a run that fails half-way leaves what was there before.
class ReplacingFile {
public:
    // Opens the temporary file; file() is null, and opened() says why, when it cannot.
    explicit ReplacingFile(const std::filesystem::path& path);
    ~ReplacingFile();  // removes the temporary file unless it was committed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    std::FILE* file() const { return file_; }
    // Whether the temporary file was opened, or why not.
    const Status& opened() const { return opened_; }
    // Closes the file and renames it to its final name; why not, the temporary file removed,
    // when it was not opened or a write, the close or the rename failed.
    Status commit();

private:
    std::filesystem::path path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    Status opened_;
};

// Replaces `path` with `text` through a ReplacingFile, or says why it cannot.
Status replace_file_with(const std::filesystem::path& path, std::string_view text);

}  // namespace wavetrak
