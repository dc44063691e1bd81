#pragma once

#include <span>
#include <vector>

namespace wavetrak {

// `values` less the polynomial of degree `degree` (0 to 5) in x = (t - t_mid) / (T / 2) that
// fits them best by least squares: the refinement's trend, taken out before a spectrum so that
// it does not leak into the low frequencies. Degree 0 takes out the mean.
std::vector<double> detrended(std::span<const double> times, std::span<const double> values,
                              int degree);

}  // namespace wavetrak
