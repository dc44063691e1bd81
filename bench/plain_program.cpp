// The straightforward program, to measure b_wavetrak's start-up against: the same run on one
// thread, every trial summed exactly over every point, with no shortcut.
#include "pool/worker_pool.h"
#include "run/run_sequence.h"
#include "run/search_input.h"

int main() {
    wavetrak::RunSettings settings;
    settings.shortcuts = false;
    settings.fast = false;
    wavetrak::WorkerPool pool(1);
    return wavetrak::run_wavetrak(settings, pool);
}
