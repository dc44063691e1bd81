#pragma once

#include <cstdio>
#include <span>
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

// The components as read_components reads them back from the file write_component writes:
// each field to its 7 significant digits, the first max_components. A field that is not a
// finite number ends the list there, as it ends the reader (the search's components are
// finite).
std::vector<Component> stored_components(std::span<const Component> components);

}  // namespace wavetrak
