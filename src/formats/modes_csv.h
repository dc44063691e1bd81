#pragma once

#include <filesystem>
#include <istream>
#include <limits>
#include <string>
#include <vector>

#include "formats/result.h"

namespace wavetrak {

// One channel's part in a mode that many channels share: its amplitude and phase, and both
// against the reference channel's (the first): the mode's shape.
struct ShapeEntry {
    double amp = 0.0;
    double amp_sd = 0.0;
    double ratio = 0.0;  // amp over the reference channel's
    double ratio_sd = 0.0;
    // The channel's phase less the reference channel's, in (-pi, pi]: near 0 the channel moves
    // with the reference, near pi against it. Not determined where the mode's amplitude in
    // this channel is not significant (a node).
    double phase = 0.0;
    double phase_sd = 0.0;
    bool phase_determined = true;
    // The false-alarm probability of the mode's amplitude in this channel, at the mode's
    // frequency (given by all channels), over the mode's channels.
    double fap = std::numeric_limits<double>::quiet_NaN();
    bool significant = false;
    // How well the model holds near the mode in this channel: what the channel's residual holds
    // there beyond its noise, as one sine's amplitude, over the mode's amplitude here (0 where
    // nothing is left); not-a-number where it was not judged.
    double adequacy = std::numeric_limits<double>::quiet_NaN();
};

// A mode fitted to many channels at once: one frequency (and decay) for all.
struct SharedMode {
    double freq_hz = 0.0;
    double freq_hz_sd = 0.0;
    double decay = std::numeric_limits<double>::quiet_NaN();  // without decays: not-a-number
    double decay_sd = std::numeric_limits<double>::quiet_NaN();
    double zeta = std::numeric_limits<double>::quiet_NaN();
    double zeta_sd = std::numeric_limits<double>::quiet_NaN();
    double q = std::numeric_limits<double>::quiet_NaN();
    double q_sd = std::numeric_limits<double>::quiet_NaN();
    // The natural (undamped) frequency, where freq_hz is the damped one: without decays
    // not-a-number.
    double freq_natural_hz = std::numeric_limits<double>::quiet_NaN();
    double freq_natural_hz_sd = std::numeric_limits<double>::quiet_NaN();
    // The false-alarm probability of the mode in all channels together, over the frequencies
    // searched.
    double fap = std::numeric_limits<double>::quiet_NaN();
    bool significant = false;
    std::vector<std::string> notes;
    std::vector<ShapeEntry> shape;  // one per channel, the reference first
};

// The modes of channels fitted together, and the modal assurance criterion between them
// (row-major, modes x modes).
struct SharedModes {
    std::vector<SharedMode> modes;
    std::vector<std::string> channels;  // each channel's folder, the reference first
    // Each channel's name as its source named it (a column's header, an audio file's channel),
    // or its folder where nothing named it.
    std::vector<std::string> names;
    std::vector<double> mac;
    double epoch = 0.0;
};

// The header of modes.csv, which readers of the file may rely on.
inline constexpr const char* modes_csv_header =
    "mode,channel,folder,freq_hz,freq_hz_sd,decay,decay_sd,zeta,zeta_sd,q,q_sd,mode_fap,"
    "mode_significant,amp,amp_sd,ratio,ratio_sd,phase,phase_sd,channel_fap,channel_significant,"
    "epoch,note,freq_natural_hz,freq_natural_hz_sd,name,adequacy";

// modes.csv: one row per mode and channel, the mode's own values repeated on each of its rows
// (freq_hz the damped frequency, freq_natural_hz the undamped one, empty without decays;
// adequacy the channel's);
// a phase not determined reads "undetermined" (its deviation empty); a number not worked out
// is empty. Numbers to 17 significant digits. Replaced only when complete; why not when it
// cannot be written.
Status write_modes_csv(const std::filesystem::path& path, const SharedModes& modes);

// modes.csv as text, as write_modes_csv writes it.
std::string modes_csv_text(const SharedModes& modes);

// Reads modes.csv back: the modes (numbered from 1, a number passed over a mode left out of the
// fit, without a shape), each channel's folder and name, and the epoch; a file of an earlier
// version, without the natural frequencies and the names, reads with them not-a-number and the
// folders, one without the adequacy with it not-a-number. The failure ("NAME:LINE: what is wrong")
// where a row is not as the writer writes it: a field missing or too many, a number or yes/no that
// cannot be read, modes or channels out of order, or a mode's shared values, a channel's folder or
// name, or the epoch differing between rows.
Result<SharedModes> read_modes_csv(std::istream& in, const std::string& name);

// mac.csv: the modal assurance criterion, a header "mode,1,2,..." and a row per mode.
Status write_mac_csv(const std::filesystem::path& path, const SharedModes& modes);

}  // namespace wavetrak
