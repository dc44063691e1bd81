#pragma once

#include <cstdio>
#include <string>

#include "identify/leftover.h"
#include "refine/refine_types.h"

namespace wavetrak {

// The readable table of a refinement, for standard output; frequencies in cycles per
// `time_unit` (Hz for "s"); with what the model leaves where `leftover` is given.
void print_refinement(std::FILE* out, const RefineResult& result, const RefineOptions& options,
                      const std::string& time_unit = "s", const Leftover* leftover = nullptr);

// The readable table of a joint fit of channels: each mode's shared values, then its shape.
// The channels' names are result.modes.channels.
void print_channel_modes(std::FILE* out, const ChannelsResult& result, const RefineOptions& options,
                         const std::string& time_unit = "s");

}  // namespace wavetrak
