#include "run/progress.h"

namespace wavetrak {
namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

void trials_done_hook(void* context, std::int64_t done) {
    static_cast<TerminalProgress*>(context)->trials_done(done);
}

}  // namespace

TerminalProgress::TerminalProgress(std::FILE* terminal, const RunState& state)
    : terminal_(terminal),
      n_cases_(state.n_cases),
      trials_per_case_(
          state.n_trials >= 1 ? (static_cast<std::int64_t>(state.n_trials) - 1) / state.dr + 1 : 0),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

ProgressHook TerminalProgress::hook() { return {trials_done_hook, this}; }

void TerminalProgress::start_case(int k) {
    case_ = k;
    done_in_case_ = 0;
    draw();
}

void TerminalProgress::trials_done(std::int64_t done_in_case) {
    done_in_case_ = done_in_case;
    if (std::chrono::steady_clock::now() - last_draw_ >= redraw_interval) draw();
}

void TerminalProgress::draw() {
    auto now = std::chrono::steady_clock::now();
    last_draw_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    std::int64_t total = trials_per_case_ * n_cases_;
    std::int64_t done = trials_per_case_ * (case_ - 1) + done_in_case_;
    std::fprintf(terminal_,
                 "\r\033[Kb_wavetrak: case %d of %d, trials %lld of %lld, %.0f s elapsed", case_,
                 n_cases_, static_cast<long long>(done), static_cast<long long>(total), elapsed);
    if (done > 0 && elapsed >= 1.0) {
        double left = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
        std::fprintf(terminal_, ", about %.0f s left", left);
    }
    std::fflush(terminal_);
    shown_ = true;
}

void TerminalProgress::erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", terminal_);
    std::fflush(terminal_);
    shown_ = false;
}

}  // namespace wavetrak
