#pragma once

#include <cstdio>

#include "formats/read_diagnostics.h"
#include "formats/record.h"

namespace wavetrak {

// Pairs of time and value into `points`, as many as its capacity holds, until the first read
// that converts no number; a pair cut short keeps 0.0 for its value. Says on `diagnostics`
// where reading stopped early, or that points beyond the capacity were left out. Sets the
// table's size to the number of pairs read and returns it.
int read_point_pairs(std::FILE* file, const char* file_name, const Diagnostics& diagnostics,
                     PointTable& points);

}  // namespace wavetrak
