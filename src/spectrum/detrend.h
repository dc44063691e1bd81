#pragma once

#include <span>
#include <vector>

namespace wavetrak {

// The mean of the values, summed in order.
double mean_of(std::span<const double> values);

// The coefficients c_0 .. c_degree of the polynomial sum c_d x^d, x = (t - t_mid) / (T / 2), that
// fits `values` best by least squares; empty where the times span nothing.
std::vector<double> polynomial_trend(std::span<const double> times, std::span<const double> values,
                                     int degree);

// `values` less the polynomial of degree `degree` (0 to 5) in x = (t - t_mid) / (T / 2) that
// fits them best by least squares: the refinement's trend, taken out before a spectrum so that
// it does not leak into the low frequencies. Degree 0 takes out the mean.
std::vector<double> detrended(std::span<const double> times, std::span<const double> values,
                              int degree);

}  // namespace wavetrak
