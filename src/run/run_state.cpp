#include "run/run_state.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace wavetrak {

// Storage from calloc holds the state's every byte as zero (an aggregate of doubles, integers
// and pointers, so zero bytes are zero values): the large tables come from fresh pages that
// are never written until used.
static_assert(std::is_aggregate_v<RunState> && std::is_trivially_destructible_v<RunState>);

void init_constants(RunState& state) {
    state.pi = std::atan2(0.0, -1.0);
    state.two_pi = 2.0 * state.pi;
}

void RunStateFree::operator()(RunState* state) const { std::free(state); }

RunStatePtr make_run_state() {
    void* storage = std::calloc(1, sizeof(RunState));
    if (storage == nullptr) throw std::bad_alloc();
    RunStatePtr state(std::launder(static_cast<RunState*>(storage)));
    state->generator = Generator{};
    state->transcript = stdout;
    state->diagnostics = stderr;
    state->shortcuts = true;
    state->fast = true;
    init_constants(*state);
    return state;
}

}  // namespace wavetrak
