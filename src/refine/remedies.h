#pragma once

#include <string>

namespace wavetrak {

// How a message names what its caller offers as the remedy: the programs' words by default
// (their options and the tracking program); the Python module names its own.
struct Remedies {
    std::string decay = "--decay";                    // fits damped modes
    std::string max_iterations = "--max-iterations";  // allows more iterations
    // Follows a line whose frequency drifts.
    std::string track = "follow it over time with b_wavetrak-track";
};

}  // namespace wavetrak
