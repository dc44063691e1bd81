/*
 * Subtracts a fitted model from a record to get the share of variance explained, then extracts at
 * most one significant line from the residual and matches it to the nearest fitted component.
 */
#include "identify/leftover.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "refine/phase_walk.h"

namespace wavetrak {

Leftover leftover_of(std::span<const double> times, std::span<const double> values,
                     const RefineResult& result, const ExtractOptions& options, WorkerPool& pool) {
    Leftover out;
    const std::size_t n = values.size();
    if (n < 2) return out;
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(n);
    std::vector<double> left(n);
    model_values(result.model, times, left);
    double total = 0.0, remaining = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = values[i] - left[i];
        total += (values[i] - mean) * (values[i] - mean);
        remaining += left[i] * left[i];
    }
    // With total 0, explained stays NaN; a model that fits worse than the mean makes it negative.
    if (total > 0.0) out.explained = 1.0 - remaining / total;
    ExtractOptions one = options;
    one.count = 1;
    one.automatic = true;
    const Result<std::vector<ExtractedLine>> lines = extract_lines(times, left, one, pool);
    // A failed extraction counts as no line: explained is kept and beside stays -1.
    if (!lines || lines->empty()) return out;
    out.line = lines->front();
    // Without decay each term is 1 and the sum is n: amplitude 2 over 100 points gives 0.5 * 4 *
    // 100 = 200, a share of 0.5 if total is 400.
    double envelope = 0.0;
    for (double t : times) {
        const double e = std::exp(-out.line->decay * (t - times[0]));
        envelope += e * e;
    }
    if (total > 0.0)
        out.line_share = 0.5 * out.line->amplitude * out.line->amplitude * envelope / total;
    const double span = times[n - 1] - times[0];
    // Starting at 1/T also sets the limit: a component exactly that far away is not matched.
    double nearest = 1.0 / span;
    for (std::size_t k = 0; k < result.components.size(); ++k) {
        const double distance = std::abs(result.components[k].freq_hz - out.line->band.centre);
        if (result.components[k].in_fit && distance < nearest) {
            nearest = distance;
            out.beside = static_cast<int>(k);
        }
    }
    return out;
}

}  // namespace wavetrak
