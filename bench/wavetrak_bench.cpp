// Measures the search and a whole run on a generated recording: 199,999 points at 48,000
// samples per second, tones switched on and off in bursts with noise, 5 bands of 300 trials,
// 2 of them holding no tone. Prints the times and the ratios the project aims for.
//
//   cmake -S . -B build -DWAVETRAK_BENCH=ON && cmake --build build -j2 &&
//   build/bench/wavetrak_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "pool/worker_pool.h"
#include "run/run_sequence.h"
#include "run/run_state.h"
#include "signals.h"

namespace {

using namespace wavetrak;
using Clock = std::chrono::steady_clock;

constexpr int n_points = max_points;
constexpr double rate = 48000.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Tones at 250, 800 and 1500 Hz in bursts, noise throughout; bands at 2200 and 3000 Hz are empty.
void write_inputs(const std::filesystem::path& dir) {
    using wavetrak::testing::Tone;
    const Tone tones[] = {
        {.amp = 1.0, .hz = 250, .phase = 0.4, .burst_period = 0.8, .burst_on = 0.5},
        {.amp = 0.6, .hz = 800, .phase = 1.3, .burst_period = 1.1, .burst_on = 0.4, .burst_shift = 0.3},
        {.amp = 0.3, .hz = 1500, .phase = 2.2, .burst_period = 1.3, .burst_on = 1.1, .burst_shift = 1.1},
    };
    std::string pairs = wavetrak::testing::point_pairs_text(wavetrak::testing::make_signal(
        {.n = n_points, .rate = rate, .tones = {std::begin(tones), std::end(tones)}, .noise = 0.15,
         .seed = 20261211}));
    for (const char* name : {"b.in", "a.in"}) {
        std::FILE* file = std::fopen((dir / name).c_str(), "w");
        std::fwrite(pairs.data(), 1, pairs.size(), file);
        std::fclose(file);
    }
    std::FILE* p = std::fopen((dir / "wavetrak.in").c_str(), "w");
    std::fprintf(p, "300\n5\n250 20\n800 40\n1500 60\n2200 80\n3000 100\n");
    std::fclose(p);
}

std::unique_ptr<RunState> fresh_state(std::FILE* sink) {
    auto state = std::make_unique<RunState>();
    init_constants(*state);
    state->transcript = sink;
    state->diagnostics = sink;
    return state;
}

double time_search(int threads, bool shortcuts, std::FILE* sink) {
    auto state = fresh_state(sink);
    open_and_read_inputs(*state);
    state->shortcuts = shortcuts;
    WorkerPool pool(threads);
    auto start = Clock::now();
    fit_cases(*state, pool);
    double elapsed = seconds_since(start);
    fail_run(*state);
    return elapsed;
}

struct WholeRun {
    double total = 0;
    double reading = 0;    // the parameter file and b.in
    double synthesis = 0;  // reading back b.out and a.in, summing, writing both output files
};

// The phases of the run sequence, timed one by one.
WholeRun time_whole_run(int threads, std::FILE* sink) {
    WholeRun run;
    auto start = Clock::now();
    auto state = fresh_state(sink);
    WorkerPool pool(threads);
    open_and_read_inputs(*state);
    run.reading = seconds_since(start);
    fit_cases(*state, pool);
    close_fitting_files(*state);
    auto synthesis_start = Clock::now();
    synthesis_phase(*state, pool);
    run.synthesis = seconds_since(synthesis_start);
    run.total = seconds_since(start);
    return run;
}

long peak_memory_kib_of_program() {
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(WAVETRAK_BINARY, WAVETRAK_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wavetrak-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    std::filesystem::path dir = pattern;
    write_inputs(dir);
    std::filesystem::current_path(dir);
    std::FILE* sink = std::fopen("/dev/null", "w");
    int cores = default_thread_count();

    std::printf(
        "b_wavetrak benchmark: %d points at %.0f samples/s, 5 bands x 300 trials, %d cores\n",
        n_points, rate, cores);
    double plain = time_search(1, false, sink);
    std::printf("  search, every trial over every point, 1 thread : %8.3f s\n", plain);
    double plain_all = time_search(cores, false, sink);
    std::printf("  search, every trial over every point, %d threads: %8.3f s\n", cores, plain_all);
    double one = time_search(1, true, sink);
    std::printf("  search with shortcuts, 1 thread                : %8.3f s\n", one);
    double all = time_search(cores, true, sink);
    std::printf("  search with shortcuts, %d threads               : %8.3f s\n", cores, all);
    WholeRun run = time_whole_run(cores, sink);
    std::printf("  whole run, %d threads                           : %8.3f s\n", cores, run.total);
    std::printf("    reading wavetrak.in and b.in                  : %8.3f s\n", run.reading);
    std::printf("    synthesis: reading back, summing, writing     : %8.3f s\n", run.synthesis);
    long peak_kib = peak_memory_kib_of_program();
    std::printf("  peak memory of the program on these files       : %8.1f MB\n",
                peak_kib / 1024.0);

    std::printf("\nratios (target in brackets)\n");
    std::printf("  plain search / shortcuts on %d threads : %5.2f  (at least 3)\n", cores,
                plain / all);
    std::printf("  shortcuts: 1 thread / %d threads       : %5.2f  (at least 1.8 on 2 cores)\n",
                cores, one / all);
    std::printf("  plain search / shortcuts on 1 thread  : %5.2f\n", plain / one);
    std::printf("  all reading and writing               : %5.2f %% of the run\n",
                100.0 * (run.reading + run.synthesis) / run.total);
    std::printf("  peak memory                           : %5.1f MB (under 16 MB)\n",
                peak_kib / 1024.0);

    std::fclose(sink);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
