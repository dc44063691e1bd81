#include "formats/point_pairs.h"

#include "formats/numeric_reader.h"

namespace wavetrak {

int read_point_pairs(std::FILE* file, const char* file_name, const Diagnostics& diagnostics,
                     PointTable& points) {
    const std::span<double> times = points.time_slots();
    const std::span<double> values = points.value_slots();
    const auto capacity = static_cast<int>(points.capacity());
    int n = 0;
    while (n < capacity) {
        // Cleared first, so a last line holding only a time gives the value 0.0.
        times[n] = 0.0;
        values[n] = 0.0;
        double* const point[] = {&times[n], &values[n]};
        const int result = read_numbers(file, point);
        if (result == 0 || result == end_of_input) break;
        ++n;
    }
    points.resize(static_cast<std::size_t>(n));
    // A loop that ended on the end of the file (end_of_input) has only white space left, about
    // which nothing is said.
    report_loop_end(diagnostics, file, file_name, n, capacity, "points");
    return n;
}

}  // namespace wavetrak
