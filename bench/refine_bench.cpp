// Benchmark of the refinement on a record of 199,999 points: time per pass of the normal
// equations (one iteration) and peak memory for K = 5, 50, 500 and 1000 constant components,
// the same with their frequencies held (--hold-frequencies) for K = 500 and 1000, and for K = 5
// and 50 damped ones (--decay). Each runs in a child process, so its peak memory
// is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/record_refine.h"
#include "signals.h"

namespace {

// Measures the refinement for one K and one model at a time, each in a fresh run of this same
// program. main passes K, the iteration limit and the kind as numbers after `--one`; run_one
// builds the tones, refines them and prints iterations, passes, seconds in the normal equations
// and total seconds. main reads that line through a pipe, takes the peak memory from wait4 and
// works out the remaining columns itself.
constexpr int n_points = 199999;
constexpr double rate = 48000.0;

// One refinement of K tones spread over the band, started near the truth.
enum Kind { constant = 0, damped = 1, held = 2 };

// Returns 1 with nothing on standard output when the refinement fails, which main sees as an empty
// pipe and reports as a failed row.
int run_one(int k_count, int max_iterations, int kind) {
    using namespace wavetrak;
    testing::SignalShape shape{n_points, rate, {}, 0.5, 0.1, 7};
    for (int k = 0; k < k_count; ++k) {
        // Tones sit at the middles of K equal slices of 50 to 20,000 Hz: for K = 5 at 2045, 6035,
        // up to 18,005 Hz. At K = 1000 they are still 19.95 Hz apart.
        double hz = 50.0 + (20000.0 - 50.0) * (k + 0.5) / k_count;
        // Amplitudes are scattered without a random generator: k = 0, 1, 2 give remainders 0, 19,
        // 38 and so 0.2, 0.352, 0.504. The largest possible is 0.992.
        shape.tones.push_back({0.2 + 0.8 * ((k * 7919) % 100) / 100.0, hz, 0.1 * k});
    }
    testing::Signal signal = testing::make_signal(shape);
    std::vector<Component> start;
    for (const testing::Tone& t : shape.tones) {
        start.push_back({t.amp * 0.95, 2.0 * std::numbers::pi * (t.hz + 0.01), t.phase + 0.05});
    }
    WorkerPool pool(default_thread_count());
    RefineOptions options;
    options.max_iterations = max_iterations;
    // At most one of the two options is set; the constant kind leaves both off.
    options.decay = kind == damped;
    options.hold_frequencies = kind == held;
    auto begin = std::chrono::steady_clock::now();
    const Result<RefineResult> fitted =
        refine_record(signal.times, signal.values, search_start(start), {}, options, pool);
    if (!fitted) {
        std::fprintf(stderr, "%s\n", fitted.error().c_str());
        return 1;
    }
    const RefineResult& result = *fitted;
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%d %d %.6f %.6f\n", result.iterations, result.normal_passes, result.normal_seconds,
                total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--one") {
        return run_one(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    std::printf("b_wavetrak-refine benchmark: %d points at %.0f samples/s, %d threads\n", n_points,
                rate, wavetrak::default_thread_count());
    std::printf(
        "      K  model     parameters  iterations  per iteration  whole refinement  "
        "peak memory\n");
    const struct {
        int k_count;
        Kind kind;
    } runs[] = {{5, constant}, {50, constant}, {500, constant}, {1000, constant},
                {500, held},   {1000, held},   {5, damped},     {50, damped}};
    for (const auto& run : runs) {
        const int k_count = run.k_count;
        // K = 1000 is run for its memory: one iteration's worth.
        int max_iterations = k_count >= 1000 ? 1 : 4;
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            dup2(pipe_ends[1], 1);
            std::string k = std::to_string(k_count), it = std::to_string(max_iterations);
            // The kind travels as its number, so the enum's values are what run_one compares
            // against in the child.
            const std::string kind = std::to_string(static_cast<int>(run.kind));
            execl("/proc/self/exe", argv[0], "--one", k.c_str(), it.c_str(), kind.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_ends[1]);
        char line[256] = {};
        // The array is zeroed and its last byte is kept out of the read, so sscanf finds a
        // terminated string.
        ssize_t got = read(pipe_ends[0], line, sizeof line - 1);
        close(pipe_ends[0]);
        int status = 0;
        rusage usage{};
        // Besides reaping the child, this fills in its own usage; ru_maxrss is in KiB on Linux,
        // hence the division by 1024 below.
        wait4(child, &status, 0, &usage);
        int iterations = 0, passes = 0;
        double normal_seconds = 0.0, total = 0.0;
        if (got <= 0 || std::sscanf(line, "%d %d %lf %lf", &iterations, &passes, &normal_seconds,
                                    &total) != 4) {
            std::printf("%7d  failed\n", k_count);
            continue;
        }
        // The parameter count is computed here, not reported by the child: K = 500 gives 1501
        // constant or 1001 held, and K = 50 damped gives 201. Time per iteration is the normal
        // equations' seconds over their passes, so it leaves out the rest of the refinement.
        std::printf("%7d  %-8s  %10d  %10d  %11.3f s  %14.2f s  %8.1f MB\n", k_count,
                    run.kind == damped ? "damped"
                    : run.kind == held ? "held"
                                       : "constant",
                    (run.kind == damped ? 4
                     : run.kind == held ? 2
                                        : 3) *
                            k_count +
                        1,
                    iterations, normal_seconds / passes, total, usage.ru_maxrss / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
