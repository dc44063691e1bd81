#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "pool/worker_pool.h"
#include "refine/channels_system.h"
#include "refine/model.h"
#include "refine/refine_types.h"
#include "refine/starts.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// What channels leave of their models, one series per channel, with the channels' weights and
// samplings: what a band of all channels together is scanned in.
struct ChannelResiduals {
    std::span<const ChannelPoints> channels;
    std::span<const Sampling> sampling;
    std::span<const double> weights;
    std::vector<std::vector<double>> series;
};

// How much a sine, a cosine and a constant at `hz` fitted to each channel's series lower its
// sum of squares (rss_reduction about the channel's t_mid), weighted and summed over the
// channels.
double joint_reduction(const ChannelResiduals& r, std::span<const double> t_mids, double hz);

// The highest peak of `range` in all channels together: each channel's amplitude
// spectrum there (spectrum_windows, a grid no coarser than 0.05/T), its weighted drops
// N_c A^2 / 2 summed on the first channel's grid (the others' interpolated there), the
// frequencies within `resolution` of an `excluded` one passed over, and the highest few local
// maxima of the sum decided by joint_reduction.
Peak highest_joint_peak(const ChannelResiduals& r, std::span<const double> t_mids,
                        FrequencyRange range, std::span<const double> excluded, double resolution,
                        WorkerPool& pool);

// Moves each component whose band holds a better peak in all channels together there: with
// every other component and each channel's offset held, the band of component k is scanned
// (highest_joint_peak) in what they leave, and where some frequency lowers the weighted sum of
// squares by more than `threshold` below what the component does where it stands, it starts
// again at that frequency in every channel (a sine fitted to each channel's series there),
// with a note in every channel's result. Returns how many moved; the caller fits again.
int move_to_best_joint_peaks(std::vector<Model>& models, ChannelResiduals& residuals,
                             std::span<const Band> bands, double threshold, const std::string& unit,
                             WorkerPool& pool, std::vector<RefineResult>& out);

}  // namespace wavetrak
