#pragma once

#include <cstdio>
#include <vector>

#include "formats/record.h"

namespace wavetrak {

// Components read back from the file: the first 1000 records.
inline constexpr int max_components = 1000;

// The component file: a leading integer field, then one record per case with amp, omega
// (rad/s) and phase (rad) to 7 significant digits. Every record starts with its line break.
void write_component_header(std::FILE* file);
void write_component(std::FILE* file, const Component& component);

// Reads the leading field and then up to max_components records into `components` (emptied
// first; its room for max_components is reserved once), each cleared before its read, so a
// record cut short has 0.0 in the fields it lacks. Returns the number of components read.
int read_components(std::FILE* file, std::vector<Component>& components);

}  // namespace wavetrak
