/*
 * Turns the search's trial counts into a status line and a single forecast of the run's length.
 * start_case and trials_done record the position and lead to draw, which computes the totals,
 * offers them to forecast and then, on a live terminal, rewrites the line. Both estimates assume
 * that the remaining trials go at the average pace so far.
 */
#include "run/progress.h"

namespace wavetrak {
namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

// A forecast waits this long for the pace to settle, and is said for runs longer than a minute.
constexpr double forecast_after_seconds = 3.0;
constexpr double long_run_seconds = 60.0;

}  // namespace

// Counts the trials 1, 1 + dr, 1 + 2 dr and so on up to n_trials: 10 trials with a step of 3 make
// 9 / 3 + 1 = 4. The step must not be 0.
RunProgress::RunProgress(const Diagnostics& terminal, const SearchInput& input, bool live)
    : terminal_(terminal.file),
      program_(terminal.program),
      n_cases_(input.parameters.n_cases()),
      trials_per_case_(input.parameters.n_trials >= 1
                           ? (static_cast<std::int64_t>(input.parameters.n_trials) - 1) / input.dr +
                                 1
                           : 0),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_),
      live_(live) {}

void RunProgress::start_case(int k) {
    case_ = k;
    done_in_case_ = 0;
    draw();
}

void RunProgress::trials_done(std::int64_t done_in_case) {
    // The count is cumulative within the case, so it replaces the old one and is not added to it.
    done_in_case_ = done_in_case;
    if (std::chrono::steady_clock::now() - last_draw_ >= redraw_interval) draw();
}

void RunProgress::draw() {
    auto now = std::chrono::steady_clock::now();
    last_draw_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    std::int64_t total = trials_per_case_ * n_cases_;
    // Cases count from 1: with 1000 trials per case, 250 done in case 2 make 1250.
    std::int64_t done = trials_per_case_ * (case_ - 1) + done_in_case_;
    // Comes before the live test so that the forecast also reaches redirected output.
    forecast(elapsed, done, total);
    if (!live_) return;
    std::fprintf(terminal_, "\r\033[K%s: case %d of %d, trials %lld of %lld, %.0f s elapsed",
                 program_, case_, n_cases_, static_cast<long long>(done),
                 static_cast<long long>(total), elapsed);
    if (done > 0 && elapsed >= 1.0) {
        double left = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
        std::fprintf(terminal_, ", about %.0f s left", left);
    }
    std::fflush(terminal_);
    shown_ = true;
}

void RunProgress::forecast(double elapsed, std::int64_t done, std::int64_t total) {
    if (forecast_said_ || done <= 0 || elapsed < forecast_after_seconds) return;
    const double expected = elapsed * static_cast<double>(total) / static_cast<double>(done);
    // Set before the length is compared, so the question is settled once, even if the pace drops
    // later.
    forecast_said_ = true;
    if (expected <= long_run_seconds) return;
    // Clears the live line so the forecast doesn't run on from it; draw then puts the line back
    // below.
    erase();
    std::fprintf(terminal_,
                 "%s: at its pace so far this run takes about %.0f min in all (%lld trials in "
                 "each of %d band%s)\n",
                 program_, expected / 60.0, static_cast<long long>(trials_per_case_), n_cases_,
                 n_cases_ == 1 ? "" : "s");
    std::fflush(terminal_);
}

void RunProgress::erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", terminal_);
    std::fflush(terminal_);
    shown_ = false;
}

}  // namespace wavetrak
