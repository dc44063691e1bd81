#pragma once

namespace wavetrak {

// One fitted sinusoid: amp * sin(t * omega - phase).
struct Component {
    double amp = 0.0;
    double omega = 0.0;  // rad/s
    double phase = 0.0;  // rad
};

}  // namespace wavetrak
