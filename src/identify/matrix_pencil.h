#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"

namespace wavetrak {

// A pole of the sampled signal: a mode ringing at `hz` (cycles per time unit) whose amplitude
// falls as exp(-decay t); decay 0 for a steady line.
struct Pole {
    double hz = 0.0;
    double decay = 0.0;
};

// How far the poles are looked for.
struct PencilSettings {
    int max_order = 40;   // model orders 2, 4, ... up to this (at most the pencil's width)
    int max_width = 500;  // the pencil spans at most this many samples (half a record)
    int repeats = 4;      // a pole is held where it stays put over this many orders in a row
    // Poles outside it are left out (below 1/T too; a high of 0: up to the Nyquist frequency).
    FrequencyRange range = {};
};

// A pole that stayed put over the orders, and how long.
struct StablePole {
    Pole pole;       // at the highest order
    int orders = 0;  // consecutive orders (ending at the highest) it was found at
};

// A pole left out, and why.
struct DroppedPole {
    Pole pole;
    std::string reason;
};

// What the pencil found.
struct PencilResult {
    std::vector<StablePole> poles;  // by frequency
    std::vector<DroppedPole> dropped;
    int width = 0;      // the pencil's width L (samples)
    int max_order = 0;  // the highest order tried
    // The decimations of the record it was also run on (decimated_pencil_poles): 4, 16, ...
    std::vector<int> factors;
};

// The poles that channels sampled at one even step `dt` share, by the matrix pencil method
// (Y. Hua and T. K. Sarkar, "Matrix pencil method for estimating parameters of exponentially
// damped/undamped sinusoids in noise", IEEE Trans. ASSP 38(5), 814-824, 1990), in its
// total-least-squares form, with the channels' Hankel matrices stacked (each channel scaled to
// a unit root mean square about its mean) so that one set of poles serves them all.
// The Hankel matrices are L + 1 columns wide, L half the shortest channel and at most max_width
// (500 by default: the Gram matrix's eigenvectors then take a fraction of a second); the right
// singular vectors come from the stacked matrix itself where it is small and otherwise from its
// Gram matrix, built in one pass over the samples. At each order K (2, 4, ..., up to max_order
// and two thirds of the matrix's smaller side) the K strongest singular vectors give K poles,
// the eigenvalues of pinv(V1) V2. A pole is held where it stays put over `repeats` orders in a
// row (from one order to the next within a tenth of the frequency resolution 1/T, and 2 pi times
// that in decay, each widened by a fifth of its decay), at the highest order where it does, once
// (a stabilisation diagram's columns). Poles on the real axis (the offset, a trend, the Nyquist
// frequency) are left out silently; others with the reason: a decay below -1/T (growing along
// the record), a decay above the angular frequency (Q below 1/2: it dies before it turns),
// outside the searched range (searched_range), or, at the highest order, no repeat.
PencilResult pencil_poles(std::span<const std::span<const double>> channels, double dt,
                          const PencilSettings& settings);

// The poles of the channels with each stretch of frequencies at its own resolution, so that a
// long-lived low line is found beside strong high ones and the work per stretch stays small
// (decimation-based exponential analysis): pencil_poles of the record as it is gives the poles
// above decimation_pass / 4 of its Nyquist frequency; the record low-passed and taken every 4th
// point (decimated), its filter's ringing at either end left out, gives those from a sixteenth
// to a quarter of that, its pencil spanning four times as long; and so on by fours while a
// decimated record keeps `fewest` points. A level's poles outside its stretch (and those it
// dropped there) are left to the level whose stretch they are in.
PencilResult decimated_pencil_poles(std::span<const std::span<const double>> channels, double dt,
                                    const PencilSettings& settings, std::size_t fewest = 1000);

}  // namespace wavetrak
