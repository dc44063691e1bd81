#pragma once

#include <span>
#include <vector>

namespace wavetrak {

// A peak of a record's spectral window: a frequency at which its sampling alone repeats.
struct WindowPeak {
    double hz = 0.0;
    double height = 0.0;  // |W(f)|, W(0) = 1
};

// The spectral window W(f) = (1/N) sum_i exp(-2 pi i f t_i) of the times, and its highest local
// maxima of |W| from 1/T to f_max (T the span) of at least `least`, highest first, at most
// `count`: each a maximum of a grid of 0.1/T, its top by a parabola through its neighbours.
// Sums by nonuniform_sums. A line at f has aliases at f +- each peak's frequency, which fit
// the record nearly as well as it does where the peak is high.
std::vector<WindowPeak> spectral_window_peaks(std::span<const double> times, double f_max,
                                              int count, double least);

}  // namespace wavetrak
