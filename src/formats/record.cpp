#include "formats/record.h"

#include <cassert>

namespace wavetrak {

// Tables for overwriting: no value is written until a reader writes it.
PointTable::PointTable(std::size_t capacity)
    : capacity_(capacity),
      time_(std::make_unique_for_overwrite<double[]>(capacity)),
      value_(std::make_unique_for_overwrite<double[]>(capacity)) {}

void PointTable::resize(std::size_t n) {
    assert(n <= capacity_);
    size_ = n;
}

double refined_value(const RefinedModel& model, double t) {
    const double x = (t - model.t_mid) / model.half_span;
    double v = model.offset, power = 1.0;
    for (double c : model.trend) {
        power *= x;
        v += c * power;
    }
    for (const RefinedComponent& c : model.components) {
        if (c.amp == 0.0) continue;
        const double envelope =
            std::isfinite(c.decay) ? std::exp(-c.decay * (t - model.epoch)) : 1.0;
        v += envelope * c.amp * std::sin(two_pi * c.freq_hz * (t - model.epoch) - c.phase);
    }
    return v;
}

std::vector<double> residual_of(const RefinedModel& model, std::span<const double> times,
                                std::span<const double> values) {
    std::vector<double> residual(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        residual[i] = values[i] - refined_value(model, times[i]);
    }
    return residual;
}

}  // namespace wavetrak
