#pragma once

#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "formats/result.h"

namespace wavetrak {

// The file beside b.in that gives each point's standard deviation: one number a line, in b.in's
// order. b.in stays as the search reads it; the companions weigh the points by it where a
// folder holds it.
inline constexpr const char* sigma_file_name = "sigma.in";

// Whether a standard deviation can weigh a point: positive and finite, with 1 / sigma^2 finite
// too (so neither an infinite sigma nor one whose square underflows).
inline bool usable_sigma(double sigma) {
    return sigma > 0.0 && std::isfinite(sigma) && std::isfinite(1.0 / (sigma * sigma));
}

// The index of the first standard deviation that cannot weigh its point (usable_sigma), or the
// count where every one can: each caller names the point its own way.
inline std::size_t first_unusable_sigma(std::span<const double> sigmas) {
    std::size_t i = 0;
    while (i < sigmas.size() && usable_sigma(sigmas[i])) ++i;
    return i;
}

// Writes the standard deviations, one a line in the fewest digits that read back as the same
// doubles, under a temporary name renamed only when complete; fails where the file cannot be
// written.
Status write_sigma_file(const std::filesystem::path& path, std::span<const double> sigmas);

// The standard deviations of dir/sigma.in whatever their count, none where the folder holds no
// sigma.in: for a record read a stretch at a time, whose count is known only as it is read.
// Fails, naming the file and the line, where a line is not one usable standard deviation.
Result<std::vector<double>> read_sigma_values(const std::filesystem::path& dir);

// The standard deviations of dir/sigma.in, none where the folder holds no sigma.in. Fails,
// naming the file and the line, where a line is not one number, a standard deviation is not a
// positive finite number, or the count differs from `n_points` (b.in's).
Result<std::vector<double>> read_sigma_file_of(const std::filesystem::path& dir,
                                               std::size_t n_points);

}  // namespace wavetrak
