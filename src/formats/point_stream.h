#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "formats/result.h"

namespace wavetrak {

// A time history's points (pairs of time and value, free format, as b.in holds them) read a
// stretch at a time, for records longer than the tables of a whole record hold: the memory taken
// is that of one stretch, whatever the file's length. Each point is checked as it is read: the
// times finite and increasing, the values finite and their squares too.
class PointStream {
public:
    // Opens `path`, or says why not ("PATH: why") where it cannot be read.
    Status open(const std::filesystem::path& path);

    // Appends the next points, up to `most`, to `times` and `values` (whose room the caller
    // reserves). Returns how many were appended, 0 at the end of the file; the failure ("PATH:
    // line L: what is wrong; what to do") where the file holds something other than numbers, a
    // time without its value, or a point that fails the checks.
    Result<std::size_t> read(std::vector<double>& times, std::vector<double>& values,
                             std::size_t most);

    // The points read so far.
    std::size_t count() const { return count_; }

private:
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    Status fill();
    std::string at_line(std::size_t offset) const;

    std::filesystem::path path_;
    std::unique_ptr<std::FILE, Close> file_;
    std::vector<char> text_;       // the stretch read, from `begin_` to `end_` not yet taken
    std::vector<double> numbers_;  // converted from it, a time and a value at a time
    std::size_t begin_ = 0, end_ = 0;
    long line_ = 1;  // the line of text_[begin_]
    bool at_end_ = false;
    std::size_t count_ = 0;
    double last_time_ = 0.0;
};

}  // namespace wavetrak
