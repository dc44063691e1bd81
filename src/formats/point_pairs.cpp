#include "formats/point_pairs.h"

#include "formats/numeric_reader.h"
#include "formats/read_diagnostics.h"

namespace wavetrak {

int read_point_pairs(std::FILE* file, const char* file_name, std::FILE* diagnostics,
                     std::span<double, point_slots> times, std::span<double, point_slots> values) {
    int i = 1;
    int result = 0;
    for (;;) {
        // Cleared first, so a last line holding only a time gives the value 0.0.
        times[i] = 0.0;
        values[i] = 0.0;
        double* const point[] = {&times[i], &values[i]};
        result = read_numbers(file, point);
        if (result == 0 || result == end_of_input) break;
        ++i;
        if (i == point_slots) break;
    }
    // A loop that ended on the end of the file (end_of_input) has only white space left, about
    // which nothing is said.
    report_loop_end(diagnostics, file, file_name, i - 1, max_points, "points");
    return i - 1;
}

}  // namespace wavetrak
