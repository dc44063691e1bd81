#pragma once

#include <istream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/result.h"

namespace wavetrak {

// track.csv: a line of what the track is ("# ..."), then the header, then one row per window
// and component. Readers of the file may rely on the header's names.
inline constexpr const char* track_csv_columns =
    "t_start,t_end,t_mid,component,freq,freq_sd,amp,amp_sd,phase,phase_sd,snr,fap";
inline constexpr const char* track_csv_decay_columns = ",decay,decay_sd";
inline constexpr const char* track_csv_sweep_columns =
    ",freq_rate,freq_rate_sd,amp_rate,amp_rate_sd";
inline constexpr const char* track_csv_shaft_columns = ",shaft,shaft_sd";

// Which columns a track.csv has besides the first: the decay's, the sweep's (each line's
// frequency rate and amplitude rate, per time unit), the shaft's speed from a tachometer (in
// the frequencies' unit), and those of the channels after the first.
struct TrackColumns {
    bool decay = false;
    bool sweep = false;
    std::size_t channels = 1;
    bool shaft = false;
};

// The header's names: the columns, the decay's with `decay`, the sweep's with `sweep`, the
// shaft's with `shaft`, for
// channels fitted together each channel's after the first (amp_C, amp_C_sd, phase_C,
// phase_C_sd, C from 2) and mac, then adequacy (what the window's model leaves near the line
// beyond the noise, over its amplitude) and notes.
std::string track_csv_header(const TrackColumns& columns);

// What a row holds besides the component's fit: of channels, the component in each channel
// after the first and its modal assurance criterion; with a sweep, its rates (freq_rate,
// freq_rate_sd, amp_rate, amp_rate_sd).
struct TrackRowExtras {
    std::span<const RefinedComponent> others;
    double mac = std::numeric_limits<double>::quiet_NaN();
    std::span<const double> rates;
    double shaft = std::numeric_limits<double>::quiet_NaN();
    double shaft_sd = std::numeric_limits<double>::quiet_NaN();
};

// One row: the window's times, the component (from 1) as the window's refinement gives it.
// Numbers to 17 significant digits, one not worked out (not-a-number) empty; the notes joined
// by "; " in one field. `skipped` (why the window was not fitted), where not empty, is the
// row's only note and its numbers are empty.
std::string track_csv_row(double t_start, double t_end, double t_mid, std::size_t component,
                          const RefinedComponent& c, const TrackColumns& columns,
                          const std::string& skipped, const TrackRowExtras& extras = {});

// One row of track.csv read back: the window's times, the component (from 1) and, of the first
// channel, what the window's fit gave (numbers not worked out, and all of a window not fitted,
// not-a-number), with its notes.
struct TrackRow {
    double t_start = 0.0, t_end = 0.0, t_mid = 0.0;
    std::size_t component = 0;
    RefinedComponent fit;
    double freq_rate = std::numeric_limits<double>::quiet_NaN();  // of a sweep's track
    double shaft = std::numeric_limits<double>::quiet_NaN();      // from a tachometer
    double shaft_sd = std::numeric_limits<double>::quiet_NaN();
};

// track.csv read back: its first line (what the track is, the windows and the inputs) and rows.
struct TrackTable {
    std::string heading;
    std::vector<TrackRow> rows;
};

// Reads track.csv by its header's names (the columns of track_csv_header; of channels, those of
// the first); the failure ("NAME:LINE: what is wrong") where the first line is not a track's or
// a row is not as track_csv_row writes it.
Result<TrackTable> read_track_csv(std::istream& in, const std::string& name);

}  // namespace wavetrak
