/*
 * Generates repeatable test signals and prints them as input text. Sample times, either even or
 * supplied by the caller, go through one function that sums the offset, the sounding tones and the
 * noise at each time. Random draws come from engines seeded by the caller, so equal arguments give
 * equal signals on the same standard library.
 */
#include "signals.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

namespace wavetrak::testing {

Signal make_signal(const SignalShape& shape, std::vector<double> times) {
    std::mt19937 engine(shape.seed);
    // A normal distribution needs a deviation above 0, so 1.0 stands in when there is no noise;
    // nothing is drawn from it then.
    std::normal_distribution<double> noise(0.0, shape.noise > 0.0 ? shape.noise : 1.0);
    Signal signal;
    signal.values.reserve(times.size());
    for (double t : times) {
        double v = shape.offset;
        for (const Tone& tone : shape.tones) {
            // With period 2, on-time 0.5 and no shift, the tone sounds from 0 to 0.5, from 2 to
            // 2.5 and so on. The sine uses t itself, so its phase runs on through the gaps.
            bool sounding = tone.burst_period <= 0.0 ||
                            std::fmod(t + tone.burst_shift, tone.burst_period) < tone.burst_on;
            if (sounding) v += tone.amp * std::sin(2 * std::numbers::pi * tone.hz * t - tone.phase);
        }
        if (shape.noise > 0.0) v += noise(engine);
        signal.values.push_back(v);
    }
    // Moved only after the loop, which still reads the times.
    signal.times = std::move(times);
    return signal;
}

Signal make_signal(const SignalShape& shape) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(shape.n));
    // Dividing the index, instead of adding up steps, keeps rounding errors from accumulating.
    for (int i = 0; i < shape.n; ++i) times.push_back(i / shape.rate);
    return make_signal(shape, std::move(times));
}

// A jitter below 0.5 keeps the times increasing, as neighbours then stay more than 1 - 2 * jitter
// steps apart; the first time may be negative.
std::vector<double> jittered_times(int n, double rate, double jitter, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> offset(-jitter, jitter);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) times.push_back((i + offset(engine)) / rate);
    return times;
}

std::string point_pairs_text(const Signal& signal) {
    std::string text;
    char line[64];
    for (std::size_t i = 0; i < signal.times.size(); ++i) {
        // Eight significant digits, so values read back are rounded, not bit for bit the
        // originals.
        std::snprintf(line, sizeof line, "%.7e %.7e\n", signal.times[i], signal.values[i]);
        text += line;
    }
    return text;
}

}  // namespace wavetrak::testing
