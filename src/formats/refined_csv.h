#pragma once

#include <filesystem>
#include <istream>
#include <limits>
#include <string>
#include <vector>

namespace wavetrak {

// One refined sinusoid, amp * sin(2 pi freq_hz (t - epoch) - phase), with amp >= 0 and phase
// in [0, 2 pi). Standard deviations are not-a-number where the data cannot determine them.
struct RefinedComponent {
    double amp = 0.0;
    double amp_sd = 0.0;
    double freq_hz = 0.0;
    double freq_hz_sd = 0.0;
    double phase = 0.0;
    double phase_sd = 0.0;
    double snr = 0.0;
    // The factor by which the deviations exceed those of white residuals: the residual's noise
    // near the component's frequency over its mean noise.
    double noise_factor = 1.0;
    // The false-alarm probability of a line this strong over the frequencies searched (from
    // the lowest resolvable to the Nyquist frequency of the mean rate): not-a-number where
    // none was worked out.
    double fap = std::numeric_limits<double>::quiet_NaN();
    // With decays fitted: the decay rate lambda (1/time unit) of amp exp(-lambda (t - epoch)),
    // the damping ratio lambda / sqrt(lambda^2 + omega^2) and the quality factor
    // omega / (2 lambda), each with its deviation; not-a-number (empty in refined.csv) without.
    double decay = std::numeric_limits<double>::quiet_NaN();
    double decay_sd = std::numeric_limits<double>::quiet_NaN();
    double zeta = std::numeric_limits<double>::quiet_NaN();
    double zeta_sd = std::numeric_limits<double>::quiet_NaN();
    double q = std::numeric_limits<double>::quiet_NaN();
    double q_sd = std::numeric_limits<double>::quiet_NaN();
    bool in_fit = true;  // false: no usable start, left out at amplitude 0
    std::vector<std::string> notes;
};

// The refined model as refined.csv holds it: the components and, when one was fitted, a
// constant offset.
struct RefinedModel {
    std::vector<RefinedComponent> components;
    bool has_offset = false;
    double offset = 0.0;
    double offset_sd = 0.0;
    double offset_noise_factor = 1.0;
    double epoch = 0.0;  // the time at which the phases (and decaying amplitudes) are given
    // The trend: coefficients of x^1 .. x^D, x = (t - t_mid) / (T / 2), with deviations. A
    // reader sets t_mid and half_span (T / 2) from the record's times before using the model.
    std::vector<double> trend, trend_sd;
    double t_mid = 0.0;
    double half_span = 1.0;
    // Which b.in and b.out the model was fitted to (inputs_fingerprint); empty in a refined.csv
    // that does not say.
    std::string inputs;
};

// The size and a hash of the bytes (64-bit FNV-1a) of b.in and b.out in `dir`, as
// "b.in:SIZE:HASH b.out:SIZE:HASH" ("b.in:-" for a missing file). A refined.csv whose inputs
// differ from those beside it belongs to other data.
std::string inputs_fingerprint(const std::filesystem::path& dir);

// The model at time t: the offset and the trend plus every component of nonzero amplitude,
// each with its phase (and, decaying, its amplitude) at the epoch.
double refined_value(const RefinedModel& model, double t);

// The header of refined.csv, which readers of the file may rely on.
inline constexpr const char* refined_csv_header =
    "component,amp,amp_sd,freq_hz,freq_hz_sd,phase,phase_sd,snr,note,inputs,noise_factor,epoch,"
    "decay,decay_sd,zeta,zeta_sd,q,q_sd,fap";

// refined.csv: the header, one row per component, then the offset's row when there is one and
// a row per trend coefficient (trend1 .. trendD).
// Numbers to 17 significant digits; a component's notes joined by "; " in one field; the
// model's inputs and epoch on every row. Replaced only when complete. False with `error` when
// the file cannot be written.
bool write_refined_csv(const std::filesystem::path& path, const RefinedModel& model,
                       std::string& error);

// Reads refined.csv back by its header's names: the components' amp, freq_hz and phase, the
// offset (0 without an offset row), the inputs and the epoch (empty and 0 in a refined.csv of
// an earlier version, whose header lacks them). False with `error` when the file cannot be read
// or is not a refined.csv.
bool read_refined_csv(const std::filesystem::path& path, RefinedModel& model, std::string& error);
// The same from a stream, `name` standing for it in messages.
bool read_refined_csv(std::istream& in, const std::string& name, RefinedModel& model,
                      std::string& error);

// Reads dir/refined.csv into `model` when it was made from the b.in and b.out beside it;
// otherwise false with `why` saying why it does not belong to them (it cannot be read, does
// not say which inputs it was made from, or was made from others).
bool read_refined_csv_of(const std::filesystem::path& dir, RefinedModel& model, std::string& why);

// A component's notes joined by "; ".
std::string joined_notes(const RefinedComponent& c);

}  // namespace wavetrak
