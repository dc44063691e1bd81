#pragma once

#include <array>
#include <cstddef>
#include <limits>

namespace wavetrak {

// Where a tracked line was last trusted (significant, apart from the other lines and on its own
// line): up to six windows' middles and frequencies with their deviations, from which its
// frequency and rate at a later time are predicted, with the prediction's deviation.
class LineTrack {
public:
    struct Prediction {
        double hz = std::numeric_limits<double>::quiet_NaN();
        double hz_sd = std::numeric_limits<double>::quiet_NaN();
        double rate = std::numeric_limits<double>::quiet_NaN();  // per time unit
    };

    // A trusted window: its middle, the line's frequency and its deviation, its rate and the
    // rate's deviation where the window fitted one (not-a-number where not), and its amplitude.
    void add(double t, double hz, double hz_sd, double rate, double rate_sd, double amp);

    // The frequency and rate at t, extrapolated from the trusted windows no more than `reach`
    // before the last of them, each weighted by its deviation: from one, its frequency moving
    // at its rate (shrunk towards 0 by r^2 / (r^2 + sd^2); where not known 0, and the deviation
    // then infinite: the prediction bounds nothing); from two or
    // more, the line through them where its slope is 3 deviations from 0 or more (their mean
    // where not); from four or more, the parabola where its curvature is 3 deviations from 0 or
    // more. Not-a-number where there is no trusted window, or t lies more
    // than `reach` after the last.
    Prediction predict(double t, double reach) const;

    double amplitude() const { return amp_; }

    // Forgets the trusted windows: the track starts again from the next.
    void clear();

private:
    static constexpr std::size_t most = 6;
    std::array<double, most> t_{}, hz_{}, sd_{};
    std::size_t count_ = 0, next_ = 0;
    double rate_ = std::numeric_limits<double>::quiet_NaN();
    double rate_sd_ = std::numeric_limits<double>::quiet_NaN();
    double amp_ = 0.0;
};

}  // namespace wavetrak
