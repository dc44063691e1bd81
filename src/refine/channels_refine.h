#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "formats/modes_csv.h"
#include "formats/record.h"
#include "formats/result.h"
#include "pool/worker_pool.h"
#include "refine/channels_problem.h"
#include "refine/record_refine.h"
#include "refine/refine_types.h"

namespace wavetrak {

// Fits the components of `start` (search_start of the search's, of the first channel: the
// reference; with decays, those the start knows start from it) to every channel at once: each
// component one frequency (and with options.decay one decay) for all, an amplitude and phase in
// each channel, each channel its own offset and trend. The channels' times may differ. Each channel
// is weighted by its own noise variance (from its residual: fitted once with the variances of a
// first fit, then again with those of the joint one); deviations come from the joint covariance,
// each scaled by the noise factor near its frequency in its channel (a shared parameter's by the
// channels' factors, weighted as the channels inform it). A mode is significant where its
// false-alarm probability in all channels together (false_alarm_of_lines, over the frequencies from
// 1/T to the reference's Nyquist frequency) is at most options.fap_level; in each channel its
// amplitude is rated at the shared frequency (over the mode's channels), and where it is not
// significant (a node) its phase in the shape is not determined. Fails on fewer than two channels,
// a channel without two points at increasing times, or no more points than parameters.
Result<ChannelsResult> refine_channels(std::span<const ChannelPoints> channels,
                                       std::span<const StartComponent> start,
                                       std::span<const Band> bands, const RefineOptions& options,
                                       WorkerPool& pool);

// The note on a channel with an apparent delay: "the channel looks late by ... s against
// channel 1: ...".
std::string delay_note(const ChannelDelay& delay);

// The first channel (from 1) whose times cannot be on the reference's clock, 0 where every one
// can: one whose times overlap the reference's by less than half the shorter span, or whose
// span and mean sample interval both differ 20 times or more from the reference's (times in
// another unit). A channel within the reference's span at a like rate may be short.
std::size_t channel_off_the_clock(std::span<const ChannelPoints> channels);

}  // namespace wavetrak
