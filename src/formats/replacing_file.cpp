/*
 * Writes a file under a temporary name in the target's folder and renames it over the target at
 * the end. The constructor's outcome is kept in opened_, and a non-empty temporary_ means there is
 * still a file to remove. commit clears it after the rename, so the destructor then leaves the
 * result alone.
 */
#include "formats/replacing_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace wavetrak {

ReplacingFile::ReplacingFile(const std::filesystem::path& path) : path_(path) {
    // Hidden, and named after the final file, so a listing shows what is being written.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string hidden(".");
    hidden += path.filename().string();
    hidden += ".XXXXXX";
    const std::string pattern = (folder / hidden).string();
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in a null.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        opened_ = Failure{path.string() + ": " + std::strerror(errno)};
        return;
    }
    temporary_ = name.data();
    // mkstemp makes the file for its owner alone; the final file gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file_ = fdopen(fd, "w");
    if (file_ == nullptr) {
        opened_ = Failure{path.string() + ": " + std::strerror(errno)};
        close(fd);
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

ReplacingFile::~ReplacingFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

Status ReplacingFile::commit() {
    if (file_ == nullptr) {
        return opened_ ? Status{Failure{path_.string() + ": committed already"}} : opened_;
    }
    bool failed = std::ferror(file_) != 0;
    // The close stands first so that it runs even after a write error; buffered data may fail only
    // here.
    failed = std::fclose(file_) != 0 || failed;
    file_ = nullptr;
    if (failed) return Failure{path_.string() + ": cannot be written"};
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
        return Failure{path_.string() + ": " + std::strerror(errno)};
    temporary_.clear();
    return {};
}

Status replace_file_with(const std::filesystem::path& path, std::string_view text) {
    ReplacingFile file(path);
    if (file.file() == nullptr) return file.opened();
    if (std::fwrite(text.data(), 1, text.size(), file.file()) != text.size())
        return Failure{path.string() + ": cannot be written"};
    return file.commit();
}

}  // namespace wavetrak
