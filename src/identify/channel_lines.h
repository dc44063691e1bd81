#pragma once

#include <span>
#include <vector>

#include "formats/result.h"
#include "identify/extract.h"
#include "pool/worker_pool.h"
#include "refine/channels_system.h"

namespace wavetrak {

// Lines that channels of one record share, by extraction in all channels together: the highest
// peak of the channels' spectra of what the model leaves, summed as each channel's drops in the
// sum of squares over its noise variance (over the searched range, up to the first channel's
// Nyquist frequency, never within 1/T of a line already taken), is rated by its false-alarm
// probability over that range (false_alarm_of_lines, chi^2 with 2 C degrees of freedom for C
// channels); a mode is added there and every channel fitted again together (refine_channels,
// in the model the options choose), and kept where the joint fit calls it significant. A mode
// that fails is dropped and its peak passed over until the next mode is taken; the extraction
// ends at the first peak whose false-alarm probability is above fap_level before it is fitted
// (with `automatic`), after 8 peaks passed over in a row, or at `count` lines. Each line's
// amplitude, decay and S/N are the first channel's, its false-alarm probability the mode's in
// all channels; bands as extract_lines gives them, strongest first.
// Fails where there are fewer than two channels, where the first cannot be searched
// (searchable_record), or where no line was taken and a joint fit failed, saying why.
Result<std::vector<ExtractedLine>> extract_channel_lines(std::span<const ChannelPoints> channels,
                                                         const ExtractOptions& options,
                                                         WorkerPool& pool);

}  // namespace wavetrak
