#include "synth/synthesis.h"

#include <algorithm>

namespace wavetrak {
namespace {

// Points per job when the sums are spread over the pool.
constexpr std::size_t piece_points = 4096;

// For each point k of first .. last - 1 in turn, every component summed in order into
// synthesis[k] (unless it is empty) and subtracted in order from values[k].
void sum_points(std::span<const Component> components, std::span<const double> times,
                std::span<double> values, std::span<double> synthesis, std::size_t first,
                std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
        double s = 0.0;
        for (const Component& c : components) {
            // The sum starts at +0 and never becomes -0 (an exact cancellation gives +0), so
            // a zero added leaves it as it is.
            // Only a value that is itself a zero can change (its sign).
            if (zero_value(c, times[k])) {
                if (values[k] == 0.0) values[k] = values[k] - component_value(c, times[k]);
                continue;
            }
            double term = component_value(c, times[k]);
            s = s + term;
            values[k] = values[k] - term;
        }
        if (!synthesis.empty()) synthesis[k] = s;
    }
}

// The same for every point: pieces of points on the pool, or the calling thread alone where
// there is one piece, so a small run starts no thread.
void sum_components(std::span<const Component> components, std::span<const double> times,
                    std::span<double> values, std::span<double> synthesis, WorkerPool& pool) {
    const std::size_t n = times.size();
    auto sum_piece = [&](int piece) {
        const std::size_t first = static_cast<std::size_t>(piece) * piece_points;
        sum_points(components, times, values, synthesis, first, std::min(n, first + piece_points));
    };
    const int pieces = static_cast<int>((n + piece_points - 1) / piece_points);
    if (pieces == 1) {
        sum_piece(0);
    } else {
        pool.run(pieces, sum_piece);
    }
}

}  // namespace

void subtract_components(std::span<const Component> components, std::span<const double> times,
                         std::span<double> values, WorkerPool& pool) {
    sum_components(components, times, values, {}, pool);
}

void synthesize(std::span<const Component> components, std::span<const double> reference_time,
                std::span<double> reference, std::span<double> synthesis) {
    sum_points(components, reference_time, reference, synthesis, 0, reference_time.size());
}

}  // namespace wavetrak
