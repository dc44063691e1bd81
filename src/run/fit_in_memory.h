#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/result.h"
#include "pool/worker_pool.h"

namespace wavetrak {

// A fit of arrays instead of files, for callers in the same process (the Python module).
struct MemoryFit {
    std::string components_text;  // what the program writes to b.out
    std::string transcript;       // the run's transcript from reading the inputs to the last case
    std::string diagnostics;      // what the program says on standard error of these inputs
    std::vector<Component> components;  // as the program reads them back from b.out
    std::vector<double> residual;  // the values less every component, as the search leaves them
};

// Fits `bands` to the points exactly as the program does to the same numbers in b.in and
// wavetrak.in: the search's input is filled from the arrays as the program's readers fill it
// from files holding them, then the same search runs case by case. The failure says why where
// the program could not read them (more than its 199,999 points or 1999 bands, a time or value
// that is not a finite number: the reader stops there).
Result<MemoryFit> fit_in_memory(std::span<const double> times, std::span<const double> values,
                                std::span<const Band> bands, int trials, WorkerPool& pool);

}  // namespace wavetrak
