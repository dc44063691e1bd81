#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "pool/worker_pool.h"
#include "run/run_sequence.h"

namespace {

constexpr const char* usage =
    "Usage: b_wavetrak [-h | --help | --version]\n"
    "\n"
    "Fits a sum of sine waves to a sampled signal by random search, one frequency band at a\n"
    "time, in the working directory. It reads\n"
    "  wavetrak.in  trials per band, the number of bands, then a centre and a half-width (Hz)\n"
    "               for each band\n"
    "  b.in         the signal: pairs of time (s) and amplitude\n"
    "  a.in         the reference for the synthesis: pairs of time and value\n"
    "and writes b.out (the components), synth.out and error.out beside them, and a transcript\n"
    "on standard output. There are no other options: every file name is fixed.\n"
    "\n"
    "Example:\n"
    "  cd record17 && b_wavetrak > transcript.txt\n"
    "\n"
    "See also b_wavetrak-spectrum (where are the tones?), b_wavetrak-refine (least-squares\n"
    "values with uncertainties), b_wavetrak-plot and b_wavetrak-batch, and man b_wavetrak.\n";

}  // namespace

// Without arguments the run takes its answers from the parameter file and its data from fixed
// file names in the working directory, and never reads the console. Help and the version are
// answered before any file is opened; any other argument is ignored, with a word.
int main(int argc, char** argv) {
    bool ignored = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("b_wavetrak " WAVETRAK_VERSION
                        "\nthreads: %d (the CPUs this process may use)\n",
                        wavetrak::default_thread_count());
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        ignored = true;
    }
    if (ignored) std::fputs("b_wavetrak: arguments are ignored; see --help\n", stderr);
    // The reader's and the writer's buffers (some 0.5 MB each) from the heap, kept there when
    // freed: reading a.in and writing the records then reuse the pages reading b.in touched,
    // where a fresh mapping each time cost some 400 page faults of 10 microseconds each here.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    // The CPUs are counted only if a search or the synthesis is large enough to share.
    wavetrak::WorkerPool pool(wavetrak::WorkerPool::all_cpus);
    return wavetrak::run_wavetrak(wavetrak::RunSettings{}, pool);
}
