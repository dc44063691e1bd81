/*
 * Finds the points of a record that cannot be used, removes them on request, and words what was
 * found. check_points only notes counts and point numbers; the text functions take that result
 * with the same times and values and turn it into a sentence. drop_unfit_points works without a
 * PointCheck and judges each point for itself. line_of_point leads from a point number back to a
 * line of the file it was read from.
 */
#include "formats/point_check.h"

#include <cmath>
#include <cstdarg>

#include "formats/numeric_reader.h"

namespace wavetrak {
namespace {

// Declared apart from its definition because GCC takes this attribute only on a declaration; with
// it the compiler checks the arguments against the pattern. Text beyond 319 characters is cut off.
std::string printed(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* pattern, ...) {
    char text[320];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

}  // namespace

// The loop runs over times alone, so values must be at least as long.
PointCheck check_points(std::span<const double> times, std::span<const double> values) {
    PointCheck check;
    check.n_points = static_cast<int>(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const int point = static_cast<int>(i) + 1;
        // Written as a negated > so that a NaN counts as unordered, and so does the time after it:
        // times 1, NaN, 3 give unordered 2 and first_unordered 2.
        if (i > 0 && !(times[i] > times[i - 1])) {
            if (check.unordered++ == 0) check.first_unordered = point;
        }
        if (check.first_not_finite == 0 && !(std::isfinite(times[i]) && std::isfinite(values[i]))) {
            check.first_not_finite = point;
        }
        if (check.first_overflowing == 0 && std::isfinite(values[i]) &&
            std::fabs(values[i]) > largest_squarable) {
            check.first_overflowing = point;
        }
    }
    return check;
}

DroppedPoints drop_unfit_points(std::vector<double>& times, std::vector<double>& values,
                                std::vector<long>& lines) {
    DroppedPoints dropped;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        const double v = values[i];
        if (!std::isfinite(t) || !std::isfinite(v) || std::fabs(v) > largest_squarable) {
            ++dropped.not_numbers;
            continue;
        }
        // Compares with the last point kept, where check_points compares with the neighbour. Times
        // 1, 5, 2, 3 lose both 2 and 3 here, while check_points counts only the 2.
        if (kept > 0 && !(t > times[kept - 1])) {
            ++dropped.out_of_order;
            continue;
        }
        // kept never passes i, so this overwrites no point still to be looked at.
        times[kept] = t;
        values[kept] = v;
        if (!lines.empty()) lines[kept] = lines[i];
        ++kept;
    }
    times.resize(kept);
    values.resize(kept);
    if (!lines.empty()) lines.resize(kept);
    return dropped;
}

std::string too_few_points_text(int n_points) {
    return printed("%d point%s: the sample rate needs at least 2 points, at increasing times",
                   n_points, n_points == 1 ? "" : "s");
}

std::string unordered_text(const PointCheck& check, std::span<const double> times) {
    // Needs a check with unordered above 0. The first point is never counted as unordered, so
    // first is at least 2 and times[at - 1] exists.
    const int first = check.first_unordered;
    const auto at = static_cast<std::size_t>(first - 1);
    return printed(
        "the times must increase, but point %d (time %.7g) does not come after point %d (time "
        "%.7g), and %d point%s out of order in all",
        first, times[at], first - 1, times[at - 1], check.unordered,
        check.unordered == 1 ? "" : "s");
}

std::string value_text(const PointCheck& check, std::span<const double> times,
                       std::span<const double> values) {
    // A point that is not finite is named first, even when an overflowing one comes earlier.
    if (check.first_not_finite > 0) {
        const auto at = static_cast<std::size_t>(check.first_not_finite - 1);
        return printed("point %d (%g, %g) is not a finite number", check.first_not_finite,
                       times[at], values[at]);
    }
    if (check.first_overflowing > 0) {
        const auto at = static_cast<std::size_t>(check.first_overflowing - 1);
        return printed("the value %g of point %d is so large that its square overflows", values[at],
                       check.first_overflowing);
    }
    return {};
}

long line_of_point(std::FILE* file, int point) {
    if (std::fseek(file, 0, SEEK_SET) != 0) return 0;
    double time = 0.0;
    double value = 0.0;
    double* const pair[] = {&time, &value};
    for (int i = 1; i < point; ++i) {
        int got = read_numbers(file, pair);
        if (got == 0 || got == end_of_input) return 0;
    }
    // The point begins at the next text that is not white space.
    int c = 0;
    while ((c = std::getc(file)) != EOF && (c == ' ' || (c >= 9 && c <= 13))) {
    }
    // getc has already taken the point's first character, so step back over it; at the end of the
    // file nothing was taken.
    const long offset = std::ftell(file) - (c == EOF ? 0 : 1);
    if (offset < 0 || std::fseek(file, 0, SEEK_SET) != 0) return 0;
    long line = 1;
    for (long i = 0; i < offset && (c = std::getc(file)) != EOF; ++i) {
        if (c == '\n') ++line;
    }
    std::fseek(file, 0, SEEK_END);
    return line;
}

}  // namespace wavetrak
