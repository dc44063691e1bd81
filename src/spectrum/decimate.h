#pragma once

#include <span>
#include <vector>

namespace wavetrak {

// What low-passed decimation keeps: frequencies up to this share of the new Nyquist frequency
// pass whole; above it a half cosine tapers them to nothing at the new Nyquist frequency.
inline constexpr double decimation_pass = 0.75;

// Evenly spaced values less their mean, low-passed and taken every `factor` points: their
// spectrum (padded with zeros to twice their length or more, so nothing wraps round) kept whole
// up to decimation_pass of the new Nyquist frequency and tapered from there, then transformed
// back at the new rate. Value j stands at the input's point j * factor; ceil(n / factor) values.
// The filter's response lasts some 2 / (1 - decimation_pass) new steps: a start or an end that
// comes suddenly rings over about that many values at either end. A factor of 1 or less gives
// the values less their mean.
std::vector<double> decimated(std::span<const double> values, int factor);

}  // namespace wavetrak
