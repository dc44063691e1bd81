#pragma once

#include <optional>
#include <span>
#include <vector>

#include "formats/record.h"
#include "refine/refine_types.h"

namespace wavetrak {

// The search's components arranged as a harmonic series on the first: the fundamental f0, then
// harmonic n = 2 .. terms at n f0, each with its own amplitude and phase, then the components
// not taken into the series in their order. A harmonic starts from the search's component
// within 1/(2T) of n f0 where there is one (taken at n f0 exactly, and out of the rest), else
// from what the search's components leave at n f0 (a sine and cosine fitted there). Each
// harmonic's band is the fundamental's times n, where there are bands.
struct HarmonicSeries {
    std::vector<StartComponent> start;
    std::vector<Band> bands;
    std::vector<int> harmonic;  // n for the series' terms, 0 for the rest
};
//
// A stiff string's series (stiffness B, see Model::stretch) puts harmonic n at
// n f_1 sqrt((1 + B n^2) / (1 + B)) instead, and takes the search's component within 2/T of it.
HarmonicSeries harmonic_series(std::span<const double> times, std::span<const double> values,
                               std::span<const StartComponent> start, std::span<const Band> bands,
                               int terms, std::optional<double> stiffness = std::nullopt);

// A stiff string's stiffness B as the search's components give it: the B (0, or 1e-7 to 0.03)
// under which most of partials 2 .. terms of the first component have a component within 0.3 %
// of where B puts them, then B by least squares over those partials' frequency ratios. 0 where
// no partial has one.
double stiffness_of(std::span<const StartComponent> start, int terms);

}  // namespace wavetrak
