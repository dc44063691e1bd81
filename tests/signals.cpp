#include "signals.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

namespace wavetrak::testing {

Signal make_signal(const SignalSpec& spec, std::vector<double> times) {
    std::mt19937 engine(spec.seed);
    std::normal_distribution<double> noise(0.0, spec.noise > 0.0 ? spec.noise : 1.0);
    Signal signal;
    signal.values.reserve(times.size());
    for (double t : times) {
        double v = spec.offset;
        for (const Tone& tone : spec.tones) {
            bool sounding = tone.burst_period <= 0.0 ||
                            std::fmod(t + tone.burst_shift, tone.burst_period) < tone.burst_on;
            if (sounding) v += tone.amp * std::sin(2 * std::numbers::pi * tone.hz * t - tone.phase);
        }
        if (spec.noise > 0.0) v += noise(engine);
        signal.values.push_back(v);
    }
    signal.times = std::move(times);
    return signal;
}

Signal make_signal(const SignalSpec& spec) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(spec.n));
    for (int i = 0; i < spec.n; ++i) times.push_back(i / spec.rate);
    return make_signal(spec, std::move(times));
}

std::string point_pairs_text(const Signal& signal) {
    std::string text;
    char line[64];
    for (std::size_t i = 0; i < signal.times.size(); ++i) {
        std::snprintf(line, sizeof line, "%.7e %.7e\n", signal.times[i], signal.values[i]);
        text += line;
    }
    return text;
}

}  // namespace wavetrak::testing
