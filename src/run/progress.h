#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "formats/read_diagnostics.h"
#include "run/search_input.h"

namespace wavetrak {

// The run's progress on standard error. On a terminal (`live`), one line rewritten in place as
// the fit goes on: the case, the trials done of the whole run, the time elapsed and an estimate
// of the time left, drawn at most a few times a second; erase() clears it. Terminal or not, a
// run that at its pace after a few seconds will take over a minute says so once, in a line of
// its own.
class RunProgress {
public:
    RunProgress(const Diagnostics& terminal, const SearchInput& input, bool live);
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    void start_case(int k);
    void trials_done(std::int64_t done_in_case);
    void erase();

private:
    void draw();
    void forecast(double elapsed, std::int64_t done, std::int64_t total);

    std::FILE* terminal_;
    const char* program_;
    int n_cases_;
    std::int64_t trials_per_case_;
    int case_ = 0;
    std::int64_t done_in_case_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    bool shown_ = false;
    bool live_;
    bool forecast_said_ = false;
};

}  // namespace wavetrak
