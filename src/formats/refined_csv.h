#pragma once

#include <filesystem>
#include <istream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/result.h"

namespace wavetrak {

// The size and a hash of the bytes (64-bit FNV-1a) of b.in and b.out in `dir`, as
// "b.in:SIZE:HASH b.out:SIZE:HASH" ("b.in:-" for a missing file), then " sigma.in:SIZE:HASH"
// where the folder holds the points' sigmas. A refined.csv whose inputs differ from those beside
// it belongs to other data.
std::string inputs_fingerprint(const std::filesystem::path& dir);

// The proposal's model beside the parameter file it proposed (b_wavetrak-spectrum and
// b_wavetrak-import with --propose and a file to write): refined.csv's columns, its inputs the
// fingerprint of the b.in it came from and of that parameter file.
inline constexpr const char* proposal_csv_name = "proposal.csv";

// The size and hash of `record` and `parameters` as inputs_fingerprint gives them, named b.in
// and wavetrak.in whatever their names, then sigma.in's beside `record` where it is there.
std::string proposal_fingerprint(const std::filesystem::path& record,
                                 const std::filesystem::path& parameters);

// dir/proposal.csv where it was made from the b.in and wavetrak.in beside it; nothing where there
// is none or it belongs to other files; why not where it cannot be read.
Result<std::optional<RefinedModel>> read_proposal_of(const std::filesystem::path& dir);

// The header of refined.csv, which readers of the file may rely on.
inline constexpr const char* refined_csv_header =
    "component,amp,amp_sd,freq_hz,freq_hz_sd,phase,phase_sd,snr,note,inputs,noise_factor,epoch,"
    "decay,decay_sd,zeta,zeta_sd,q,q_sd,fap,freq_natural_hz,freq_natural_hz_sd";

// refined.csv: the header (then "harmonic" where a harmonic series was fitted, and
// "adequacy"), one row per component, then the offset's row when there is one and a row per
// trend coefficient (trend1 .. trendD).
// Numbers to 17 significant digits; a component's notes joined by "; " in one field; the
// model's inputs and epoch on every row. Replaced only when complete; why not when the file
// cannot be written.
Status write_refined_csv(const std::filesystem::path& path, const RefinedModel& model);

// Reads refined.csv back by its header's names: the components' amp, amp_sd, freq_hz, phase, decay,
// fap and notes, the offset (0 without an offset row), the inputs and the epoch (empty and 0 in a
// refined.csv of an earlier version, whose header lacks them); why not when the file cannot be
// read or is not a refined.csv.
Result<RefinedModel> read_refined_csv(const std::filesystem::path& path);
// The same from a stream, `name` standing for it in messages.
Result<RefinedModel> read_refined_csv(std::istream& in, const std::string& name);

// Reads dir/refined.csv when it was made from the b.in and b.out beside it; otherwise why it
// does not belong to them (it cannot be read, does not say which inputs it was made from, or
// was made from others).
Result<RefinedModel> read_refined_csv_of(const std::filesystem::path& dir);

// A text as one CSV field: quoted where it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text);

// The fields of one CSV line: separated by commas, a field in double quotes may hold commas
// and doubled quotes.
std::vector<std::string> csv_fields(const std::string& line);

// Notes joined by "; " into one field, and such a field split back into its notes.
std::string joined_notes(const std::vector<std::string>& notes);
std::vector<std::string> split_notes(const std::string& text);

// A component's notes joined by "; ".
std::string joined_notes(const RefinedComponent& c);

}  // namespace wavetrak
