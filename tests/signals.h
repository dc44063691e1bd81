#pragma once

#include <string>
#include <vector>

namespace wavetrak::testing {

// One tone of a generated signal: amp * sin(2 pi hz t - phase). With a burst period the tone
// sounds only while (t + burst_shift) mod burst_period is below burst_on.
struct Tone {
    double amp = 1.0;
    double hz = 1.0;
    double phase = 0.0;
    double burst_period = 0.0;
    double burst_on = 0.0;
    double burst_shift = 0.0;
};

// A generated time history: tones, a constant offset and Gaussian noise from a fixed seed,
// at `rate` samples per second from t = 0 (or at the given times).
struct SignalShape {
    int n = 0;
    double rate = 1000.0;
    std::vector<Tone> tones;
    double offset = 0.0;
    double noise = 0.0;  // standard deviation
    unsigned seed = 1;
};

struct Signal {
    std::vector<double> times;
    std::vector<double> values;
};

Signal make_signal(const SignalShape& shape);
Signal make_signal(const SignalShape& shape, std::vector<double> times);

// Uneven times: sample i at (i + a uniform jitter of up to +-`jitter` steps) / rate.
std::vector<double> jittered_times(int n, double rate, double jitter, unsigned seed);

// The signal as point pairs, one per line, in "%.7e %.7e" form.
std::string point_pairs_text(const Signal& signal);

}  // namespace wavetrak::testing
