#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace wavetrak {

// What makes a record's points unfit for a sample rate, a spectrum or a fit, found in one pass
// over times[0..n) and values[0..n). Points are numbered from 1, as in the files.
struct PointCheck {
    int n_points = 0;
    int unordered = 0;          // points whose time does not come after the time before
    int first_unordered = 0;    // the first of them, 0 when there is none
    int first_not_finite = 0;   // the first point whose time or value is not finite
    int first_overflowing = 0;  // the first point whose value is finite but its square is not
};
PointCheck check_points(std::span<const double> times, std::span<const double> values);

// The largest value whose square is finite.
inline constexpr double largest_squarable = 1.3407807929942596e154;

// Leaves out, in place, the points unfit for a record: a time or value that is not finite, a
// value whose square overflows, a time that does not come after the last point kept. `lines`,
// when not empty, is thinned alike. Returns how many were left out of each kind.
struct DroppedPoints {
    std::size_t not_numbers = 0;   // not finite, or too large to square
    std::size_t out_of_order = 0;  // repeated or decreasing times
};
DroppedPoints drop_unfit_points(std::vector<double>& times, std::vector<double>& values,
                                std::vector<long>& lines);

// What each finding says, the same for every program (without a file name or an ending):
// "N points: the sample rate needs at least 2 points, at increasing times"
std::string too_few_points_text(int n_points);
// "the times must increase, but point I (time T) does not come after point I-1 (time T'), and
// K points out of order in all"
std::string unordered_text(const PointCheck& check, std::span<const double> times);
// "point I (T, V) is not a finite number" or "the value V of point I is so large that its square
// overflows"; empty when neither is found.
std::string value_text(const PointCheck& check, std::span<const double> times,
                       std::span<const double> values);

// The line (from 1) on which point `point` (from 1) of a file of point pairs begins, read again
// from the file's start; 0 where it cannot be told (a file that cannot be read again). The
// file is left at its end.
long line_of_point(std::FILE* file, int point);

}  // namespace wavetrak
