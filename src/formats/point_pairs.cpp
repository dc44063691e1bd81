#include "formats/point_pairs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "formats/number_text.h"
#include "formats/numeric_reader.h"

namespace wavetrak {
namespace {

// A stretch of the file read at once, and the parts its numbers are converted in side by side.
// Each part has room for a number in every 8 bytes of it; the usual file takes 10 to 15 bytes a
// number, and a denser part is finished on the calling thread.
constexpr std::size_t stretch_bytes = std::size_t{1} << 18;
constexpr int stretch_parts = 4;
constexpr std::size_t bytes_per_number_room = 8;
// Below this a stretch is converted by the calling thread alone.
constexpr std::size_t bytes_to_share = std::size_t{1} << 14;
// A file this long fills enough of the tables (some 35,000 points of the usual kind or more)
// that large pages cost little room and save most of the page faults.
constexpr std::size_t bytes_for_large_pages = std::size_t{1} << 20;

// Bytes from the file's position to its end where it is a regular file; nothing otherwise (a
// pipe, a terminal), which is read a pair at a time.
std::optional<std::size_t> bytes_left(std::FILE* file) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const long position = std::ftell(file);
    if (position < 0 || status.st_size < position) return std::nullopt;
    return static_cast<std::size_t>(status.st_size - position);
}

// One pair at a time from point n on, the file positioned where point n begins; a file that
// stops with a lone time keeps that point, with the value 0.0.
int read_pairs_one_by_one(std::FILE* file, PointTable& points, int n) {
    const std::span<double> times = points.time_slots();
    const std::span<double> values = points.value_slots();
    const auto capacity = static_cast<int>(points.capacity());
    while (n < capacity) {
        // Cleared first, so a last line holding only a time gives the value 0.0.
        times[n] = 0.0;
        values[n] = 0.0;
        double* const point[] = {&times[n], &values[n]};
        const int result = read_numbers(file, point);
        if (result == 0 || result == end_of_input) break;
        ++n;
    }
    return n;
}

// Reads a regular file a stretch at a time: the stretch up to its last white space is cut in
// parts at white space, each part's numbers converted on its own, then laid into the table in
// order. Where a stretch holds anything but numbers and white space, or would pass the
// capacity, the file goes back to the stretch's start and the rest is read a pair at a time, so
// that where reading stops, and what is said about it, is the same as ever.
class StretchReader {
public:
    StretchReader(std::FILE* file, PointTable& points, std::size_t size)
        : file_(file),
          points_(points),
          room_(std::min(stretch_bytes, size + 1)),
          part_room_(room_ / bytes_per_number_room / stretch_parts + 1),
          text_(std::make_unique_for_overwrite<char[]>(room_)),
          numbers_(std::make_unique_for_overwrite<double[]>(part_room_ * stretch_parts)) {
        if (size >= bytes_for_large_pages) points.prefer_large_pages();
    }

    int read(const JobRunner& run_jobs) {
        long start = std::ftell(file_);
        std::size_t carried = 0;
        for (;;) {
            const std::size_t got = std::fread(text_.get() + carried, 1, room_ - carried, file_);
            const std::size_t filled = carried + got;
            const bool at_end = filled < room_;
            if (std::ferror(file_)) return points_read();
            const std::size_t cut = at_end ? filled : last_space_end(filled);
            const std::size_t numbers_before = numbers_read_;
            if (cut == 0 || !convert(cut, run_jobs)) {
                numbers_read_ = numbers_before;
                return read_rest_one_by_one(start);
            }
            if (at_end) return points_read();
            carried = filled - cut;
            std::memmove(text_.get(), text_.get() + cut, carried);
            start += static_cast<long>(cut);
        }
    }

private:
    int points_read() const { return static_cast<int>((numbers_read_ + 1) / 2); }

    // Just past the stretch's last white space; 0 where it has none.
    std::size_t last_space_end(std::size_t filled) const {
        for (std::size_t i = filled; i > 0; --i) {
            if (is_space(text_[i - 1])) return i;
        }
        return 0;
    }

    std::span<double> part_numbers(int part) const {
        return {numbers_.get() + static_cast<std::size_t>(part) * part_room_, part_room_};
    }

    // The numbers of text_[0, cut) into the table after those read so far; false where the
    // stretch cannot be read this way (text that is not a number, or points beyond the
    // capacity), and then some of its numbers may have been laid in.
    bool convert(std::size_t cut, const JobRunner& run_jobs) {
        const int parts = cut >= bytes_to_share ? stretch_parts : 1;
        std::array<std::size_t, stretch_parts + 1> bounds{};
        bounds[static_cast<std::size_t>(parts)] = cut;
        for (int p = 1; p < parts; ++p) {
            std::size_t at = std::max(bounds[static_cast<std::size_t>(p - 1)], cut * p / parts);
            while (at < cut && !is_space(text_[at])) ++at;
            bounds[static_cast<std::size_t>(p)] = at;
        }
        auto part_text = [&](int p, std::size_t skip) {
            const std::size_t first = bounds[static_cast<std::size_t>(p)] + skip;
            return std::string_view(text_.get() + first,
                                    bounds[static_cast<std::size_t>(p) + 1] - first);
        };
        std::array<TextNumbers, stretch_parts> found{};
        auto job = [&](int p) {
            found[static_cast<std::size_t>(p)] =
                read_text_numbers(part_text(p, 0), part_numbers(p));
        };
        run_jobs(parts, job);
        for (int p = 0; p < parts; ++p) {
            TextNumbers part = found[static_cast<std::size_t>(p)];
            for (std::size_t done = 0;;) {
                if (part.stop == TextNumbers::Stop::not_a_number) return false;
                if (!lay_in(part_numbers(p).first(part.count))) return false;
                if (part.stop == TextNumbers::Stop::end) break;
                done += part.read;
                part = read_text_numbers(part_text(p, done), part_numbers(p));
            }
        }
        return true;
    }

    // Numbers in file order: times at even places, values at odd ones; a time's value is
    // cleared first, for a file that ends on a lone time. False, with nothing laid in, where
    // they would pass the capacity.
    bool lay_in(std::span<const double> numbers) {
        if (numbers_read_ + numbers.size() > 2 * points_.capacity()) return false;
        const std::span<double> times = points_.time_slots();
        const std::span<double> values = points_.value_slots();
        for (double number : numbers) {
            const std::size_t point = numbers_read_ / 2;
            if (numbers_read_ % 2 == 0) {
                times[point] = number;
                values[point] = 0.0;
            } else {
                values[point] = number;
            }
            ++numbers_read_;
        }
        return true;
    }

    // From `start`, the file position of the stretch that could not be read whole. A point
    // whose time was the last number read takes its value first, as a pair read at once would.
    int read_rest_one_by_one(long start) {
        std::fseek(file_, start, SEEK_SET);
        int n = points_read();
        if (numbers_read_ % 2 == 1) {
            double& value = points_.value_slots()[static_cast<std::size_t>(n - 1)];
            value = 0.0;
            double* const target[] = {&value};
            const int result = read_numbers(file_, target);
            if (result == 0 || result == end_of_input) return n;
        }
        return read_pairs_one_by_one(file_, points_, n);
    }

    std::FILE* file_;
    PointTable& points_;
    std::size_t room_;
    std::size_t part_room_;
    std::unique_ptr<char[]> text_;
    std::unique_ptr<double[]> numbers_;
    std::size_t numbers_read_ = 0;
};

}  // namespace

int read_point_pairs(std::FILE* file, const char* file_name, const Diagnostics& diagnostics,
                     PointTable& points, JobRunner run_jobs) {
    int n = 0;
    if (const std::optional<std::size_t> size = bytes_left(file)) {
        n = StretchReader(file, points, *size).read(run_jobs);
    } else {
        n = read_pairs_one_by_one(file, points, 0);
    }
    points.resize(static_cast<std::size_t>(n));
    // A loop that ended on the end of the file (end_of_input) has only white space left, about
    // which nothing is said.
    report_loop_end(diagnostics, file, file_name, n, static_cast<int>(points.capacity()), "points");
    return n;
}

}  // namespace wavetrak
