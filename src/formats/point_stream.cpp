/*
 * Reads points from a file through a buffer of text, converting and checking them as they are
 * taken. read works on text_[begin_, end_) and calls fill when too little of it is left; fill
 * keeps the untaken text and adds the next stretch behind it. Until the end of the file only text
 * up to the last white space is converted, so a number split between two stretches is never read
 * in halves. The line, the count and the last time carry over from one read to the next, and open
 * must have succeeded first.
 */
#include "formats/point_stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>

#include "formats/numeric_reader.h"

namespace wavetrak {
namespace {

// The bytes read from the file at a time, and the numbers converted from them at a time.
constexpr std::size_t stretch_bytes = std::size_t{1} << 20;
// An upper bound on one conversion: 16384 numbers, or 8192 points.
constexpr std::size_t numbers_at_once = std::size_t{1} << 14;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Status PointStream::open(const std::filesystem::path& path) {
    path_ = path;
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) return Failure{path.string() + ": " + std::strerror(errno)};
    // Two stretches, so that up to a whole stretch of untaken text still leaves room for the next.
    text_.resize(2 * stretch_bytes);
    numbers_.resize(numbers_at_once);
    begin_ = end_ = 0;
    line_ = 1;
    at_end_ = false;
    // A count of 0 also switches off the order check for the first point, so last_time_ needs no
    // reset.
    count_ = 0;
    return {};
}

std::string PointStream::at_line(std::size_t offset) const {
    const auto first = text_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const long line = line_ + std::count(first, first + static_cast<std::ptrdiff_t>(offset), '\n');
    return path_.string() + ": line " + std::to_string(line) + ": ";
}

// Moves what is not yet taken to the front and reads the next stretch behind it.
Status PointStream::fill() {
    std::copy(text_.begin() + static_cast<std::ptrdiff_t>(begin_),
              text_.begin() + static_cast<std::ptrdiff_t>(end_), text_.begin());
    // The same text stays at begin_, so line_ remains right.
    end_ -= begin_;
    begin_ = 0;
    if (end_ + stretch_bytes > text_.size()) {
        // A single number longer than a stretch: no time history holds one.
        return Failure{at_line(0) + "a number runs over a megabyte; this is not a time history"};
    }
    const std::size_t got = std::fread(text_.data() + end_, 1, stretch_bytes, file_.get());
    end_ += got;
    // A short read means either the end of the file or an error, and only ferror tells them apart.
    if (got < stretch_bytes) {
        if (std::ferror(file_.get())) return Failure{path_.string() + ": cannot be read"};
        at_end_ = true;
    }
    return {};
}

Result<std::size_t> PointStream::read(std::vector<double>& times, std::vector<double>& values,
                                      std::size_t most) {
    std::size_t appended = 0;
    while (appended < most) {
        // The text up to its last white space: a number there cannot go on past it.
        std::size_t cut = end_;
        // At the end of the file the last number may have no white space after it, so all the text
        // is used.
        if (!at_end_) {
            while (cut > begin_ && !is_space(text_[cut - 1])) --cut;
        }
        // Refills when no whole number is at hand or less than half a stretch is left, which keeps
        // the conversions large.
        if (cut == begin_ || (!at_end_ && end_ - begin_ < stretch_bytes / 2)) {
            if (at_end_) break;
            if (Status filled = fill(); !filled) return Failure{filled.error()};
            continue;
        }
        // Two numbers a point, so no more than `most` points are appended; with 10 still wanted,
        // room is at most 20.
        const std::size_t room = std::min(numbers_.size(), 2 * (most - appended));
        const std::string_view text(text_.data() + begin_, cut - begin_);
        const TextNumbers got = read_text_numbers(text, std::span<double>(numbers_.data(), room));
        std::size_t taken = got.read;
        const std::size_t pairs = got.count / 2;
        // Steps back over the white space and then the time itself: "1 2 3 " gives one pair and
        // taken 4, where the 3 begins.
        if (got.count % 2 == 1) {
            // The lone time is read again with its value, from the next stretch.
            while (taken > 0 && is_space(text[taken - 1])) --taken;
            while (taken > 0 && !is_space(text[taken - 1])) --taken;
            if (got.stop == TextNumbers::Stop::end && at_end_ && cut == end_) {
                return Failure{at_line(taken) +
                               "a time without its value; give each point a time and a value"};
            }
        }
        // The pairs are checked before a stop at a bad word is reported, so the earlier fault in
        // the file is the one named. Points before a faulty one are already appended when read
        // fails.
        for (std::size_t p = 0; p < pairs; ++p) {
            const double t = numbers_[2 * p], y = numbers_[2 * p + 1];
            const char* what = nullptr;
            if (!std::isfinite(t) || !std::isfinite(y)) {
                what = "a time or value that is not finite; a fit needs finite times and values";
            } else if (!std::isfinite(y * y)) {
                what = "a value whose square overflows; scale the values down";
            } else if (count_ > 0 && !(t > last_time_)) {
                what =
                    "a time not after the one before; sort the points by time and leave out "
                    "repeated times";
            }
            if (what != nullptr) {
                // The line of the point: count the pairs' numbers in the text again.
                std::vector<double> skip(2 * p + 1);
                // skip has room for the numbers up to this point's time and no more: for p = 3,
                // three pairs and the fourth time.
                const TextNumbers upto = read_text_numbers(text, skip);
                std::size_t at = upto.read;
                while (at > 0 && is_space(text[at - 1])) --at;
                return Failure{at_line(at) + what};
            }
            times.push_back(t);
            values.push_back(y);
            last_time_ = t;
            ++count_;
        }
        if (got.stop == TextNumbers::Stop::not_a_number) {
            std::size_t word = got.read;
            while (word < text.size() && is_space(text[word])) ++word;
            // Shows at most 20 bytes of the word.
            std::size_t stop = word;
            while (stop < text.size() && !is_space(text[stop]) && stop - word < 20) ++stop;
            return Failure{
                at_line(got.read) + "\"" + std::string(text.substr(word, stop - word)) +
                "\" is not a number; a time history holds a time and a value on each line"};
        }
        appended += pairs;
        // Counted before begin_ moves, since line_ must go on naming the line of text_[begin_].
        line_ += std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(taken), '\n');
        begin_ += taken;
        // Without a whole pair the same text would be converted again to no effect, so more is
        // read first.
        if (pairs == 0 && !at_end_) {
            if (Status filled = fill(); !filled) return Failure{filled.error()};
        }
    }
    return appended;
}

}  // namespace wavetrak
