#pragma once

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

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
    std::vector<std::string> channels;  // each channel's name (its folder), the reference first
    std::vector<double> mac;
    double epoch = 0.0;
};

// The header of modes.csv, which readers of the file may rely on.
inline constexpr const char* modes_csv_header =
    "mode,channel,folder,freq_hz,freq_hz_sd,decay,decay_sd,zeta,zeta_sd,q,q_sd,mode_fap,"
    "mode_significant,amp,amp_sd,ratio,ratio_sd,phase,phase_sd,channel_fap,channel_significant,"
    "epoch,note";

// modes.csv: one row per mode and channel, the mode's own values repeated on each of its rows;
// a phase not determined reads "undetermined" (its deviation empty); a number not worked out
// is empty. Numbers to 17 significant digits. Replaced only when complete; false with `error`
// when it cannot be written.
bool write_modes_csv(const std::filesystem::path& path, const SharedModes& modes,
                     std::string& error);

// mac.csv: the modal assurance criterion, a header "mode,1,2,..." and a row per mode.
bool write_mac_csv(const std::filesystem::path& path, const SharedModes& modes, std::string& error);

}  // namespace wavetrak
