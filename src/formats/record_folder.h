#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/result.h"

namespace wavetrak {

// Point pairs "time value", one a line, each number in the fewest digits that read back as the
// same double (so the program reads exactly the times and values given, and its sample rate
// and dr are those of these doubles).
std::string point_pairs_text(std::span<const double> times, std::span<const double> values);

// A parameter file: the trial count, the number of bands, then each band, to 7 significant
// digits (as proposals are printed) or, with `shortest`, in the fewest digits that read back as
// the same doubles.
std::string parameter_text(int trials, std::span<const Band> bands, bool shortest = false);

// A record folder for the program: b.in, a.in (a copy of b.in) and, when `bands` is not empty,
// wavetrak.in (its bands as parameter_text writes them). The folder is made if need be; each
// file is written under a temporary name and renamed only when complete. Why not, when the
// folder or a file cannot be written.
Status write_record_folder(const std::filesystem::path& dir, std::span<const double> times,
                           std::span<const double> values, int trials, std::span<const Band> bands,
                           bool shortest_bands = false);

// The files of `dir` made from its record by the programs and companions (the fit, its
// synthesis and error, the refinement, the spectrum, the pictures), by name; empty when the
// folder holds none.
std::vector<std::string> derived_files(const std::filesystem::path& dir);

// Removes the derived files of `dir`, or says which cannot be removed.
Status remove_derived_files(const std::filesystem::path& dir);

// The file of a channel's record folder that names the channel as its source named it (a
// column's header, an audio file's channel): one line.
inline constexpr const char* channel_name_file = "channel.txt";

// Writes `name` into dir/channel.txt, or with an empty name removes that file; why not when it
// cannot.
Status write_channel_name(const std::filesystem::path& dir, const std::string& name);

// The name in dir/channel.txt (its first line, blanks at the ends left out), or empty where
// there is none.
std::string read_channel_name(const std::filesystem::path& dir);

}  // namespace wavetrak
