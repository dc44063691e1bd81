#pragma once

#include <limits>
#include <span>
#include <string>

#include "formats/record.h"

namespace wavetrak {

// track.csv: a line of what the track is ("# ..."), then the header, then one row per window
// and component. Readers of the file may rely on the header's names.
inline constexpr const char* track_csv_columns =
    "t_start,t_end,t_mid,component,freq,freq_sd,amp,amp_sd,phase,phase_sd,snr,fap";
inline constexpr const char* track_csv_decay_columns = ",decay,decay_sd";

// The header's names: the columns, the decay's with `decay`, for channels fitted together each
// channel's after the first (amp_C, amp_C_sd, phase_C, phase_C_sd, C from 2) and mac, then
// notes.
std::string track_csv_header(bool decay, std::size_t channels = 1);

// One row: the window's times, the component (from 1) as the window's refinement gives it.
// Numbers to 17 significant digits, one not worked out (not-a-number) empty; the notes joined
// by "; " in one field. `skipped` (why the window was not fitted), where not empty, is the
// row's only note and its numbers are empty. Of channels, `others` holds the component in each
// channel after the first, and `mac` its modal assurance criterion.
std::string track_csv_row(double t_start, double t_end, double t_mid, std::size_t component,
                          const RefinedComponent& c, bool decay, const std::string& skipped,
                          std::span<const RefinedComponent> others = {},
                          double mac = std::numeric_limits<double>::quiet_NaN());

}  // namespace wavetrak
