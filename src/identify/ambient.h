#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "formats/modes_csv.h"
#include "formats/result.h"
#include "identify/matrix_pencil.h"
#include "pool/worker_pool.h"

namespace wavetrak {

struct AmbientOptions {
    // Modes up to this frequency (cycles per time unit); 0: up to the Nyquist frequency. The
    // channels are low-passed and their correlations decimated to suit it.
    double max_frequency = 0.0;
    // The reference channels (from 0); empty: every channel.
    std::vector<std::size_t> references;
    double fap_level = 0.01;
    // The record is cut into this many stretches (3 or more), whose spread gives the deviations.
    int segments = 8;
    // The highest model order of the stabilisation diagram, and how many orders in a row a pole
    // stays put at to be stable.
    int max_order = 40;
    int repeats = 4;
};

// A pole of one model order: a point of the stabilisation diagram.
struct OrderPole {
    int order = 0;
    Pole pole;
    bool stable = false;  // found at `repeats` orders in a row, ending at this one
};

// The modes of a structure from its ambient response, and what they were found from.
struct AmbientResult {
    SharedModes modes;                  // the channels' folders and names are the caller's to set
    std::vector<OrderPole> diagram;     // the stabilisation diagram: every order's poles
    std::vector<DroppedPole> left_out;  // stable poles left out, and why
    // The channels' power spectra summed (averaged over the stretches), at spectrum_hz.
    std::vector<double> spectrum_hz, spectrum;
    double step = 0.0;           // of the correlation functions: the record's step times d
    std::size_t decimation = 1;  // d
    std::size_t lags = 0;        // of each correlation function used, from one step on
    int segments = 0;            // the stretches whose spread gave the deviations
};

// Output-only modal analysis (operational modal analysis) of channels sampled together at the
// even step dt. Under a broadband excitation the correlation functions of the responses with a
// reference response are, from the first lag on, sums of the structure's damped modes, with its
// poles and, across the channels, its mode shapes (the natural excitation technique: G. H.
// James, T. G. Carne and J. P. Lauffer, Modal Analysis 10(4), 260-277, 1995). Each channel's
// correlations with the references (every channel by default) are taken from the record,
// low-passed and decimated where max_frequency allows, over the lags where they stand clear of
// their errors; the modes come from covariance-driven stochastic subspace identification at
// every model order up to max_order, a pole stable where it stays put over `repeats` orders in a
// row, the stable poles of a lightly damped structure gathered into one group per mode.
// The correlations' errors are correlated over the lags, so no least-squares deviation of a fit
// to them holds: the record is cut into `segments` stretches and identified again without each
// (the jackknife), and each value's deviation is the jackknife's spread. A mode is significant
// where its shape, against that spread, rates a false-alarm probability (an F law, over the
// channels and the frequencies searched) at most fap_level; its shape in a channel is rated the
// same way at its frequency, and its phase there is otherwise not determined.
// Fails on fewer than two channels, channels of different lengths, a reference out of range, a
// step that is not positive, fewer than 3 stretches, or a record too short for them, saying why.
Result<AmbientResult> ambient_modes(std::span<const std::span<const double>> channels, double dt,
                                    const AmbientOptions& options, WorkerPool& pool);

}  // namespace wavetrak
