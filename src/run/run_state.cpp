#include "run/run_state.h"

#include <cstdlib>
#include <new>
#include <type_traits>

namespace wavetrak {

// Storage from calloc holds the state's every byte as zero (an aggregate of doubles, integers
// and pointers, so zero bytes are zero values): the large tables come from fresh pages that
// are never written until used.
static_assert(std::is_aggregate_v<RunState> && std::is_trivially_destructible_v<RunState>);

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
    return state;
}

}  // namespace wavetrak
