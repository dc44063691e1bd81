#pragma once

#include <cstdio>

#include "refine/refine.h"

namespace wavetrak {

// The readable table of a refinement, for standard output.
void print_refinement(std::FILE* out, const RefineResult& result, const RefineOptions& options);

}  // namespace wavetrak
