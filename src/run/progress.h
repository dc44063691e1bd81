#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "run/run_state.h"

namespace wavetrak {

// One line on a terminal, rewritten in place as the fit goes on: the case, the trials done of
// the whole run, the time elapsed and an estimate of the time left. Drawn at most a few times a
// second; erase() clears it.
class TerminalProgress {
public:
    TerminalProgress(std::FILE* terminal, const RunState& state);
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // The hook for the search; valid while this object lives.
    ProgressHook hook();
    void start_case(int k);
    void trials_done(std::int64_t done_in_case);
    void erase();

private:
    void draw();

    std::FILE* terminal_;
    int n_cases_;
    std::int64_t trials_per_case_;
    int case_ = 0;
    std::int64_t done_in_case_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    bool shown_ = false;
};

}  // namespace wavetrak
