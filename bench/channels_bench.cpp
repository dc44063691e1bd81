// Benchmark of the joint fit of channels: 16 channels of 65,536 points at 2,048 samples/s with
// 20 damped modes shared by all, each channel its own amplitudes and phases (--channels
// --decay), started near the truth. Time of the whole fit, its iterations and passes, and the
// peak memory, in a child process so that the memory is the fit's own; then the same with 4
// channels, for how the time grows with them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/channels_refine.h"

namespace {

// Times one joint fit per channel count by having the program run itself again. main starts a
// child with `--one` for each count, which leads into run_one; there the signal is built, fitted
// and reduced to one line of four numbers on standard output. That output is a pipe: main parses
// the line, adds the peak memory the kernel reports for the child and prints a table row. The
// order of the four numbers must stay the same on both sides.
constexpr int n_points = 65536;
constexpr double rate = 2048.0;
constexpr int n_modes = 20;

int run_one(int n_channels) {
    using namespace wavetrak;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    // The fixed seed and the order of the draws, modes first and then channel by channel, make the
    // 4-channel case fit the first 4 of the 16 channels.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> hz(n_modes), decay(n_modes);
    for (int k = 0; k < n_modes; ++k) {
        // Mode k falls in the 10 Hz above 20 + 40k: 20 to 30, 60 to 70, up to 780 to 790.
        // Neighbours stay at least 30 Hz apart, and all lie below half the rate, 1024 Hz.
        hz[static_cast<std::size_t>(k)] = 20.0 + 40.0 * k + 10.0 * uniform(rng);
        decay[static_cast<std::size_t>(k)] = 0.02 + 0.1 * uniform(rng);
    }
    std::vector<double> times(n_points);
    for (int i = 0; i < n_points; ++i) times[static_cast<std::size_t>(i)] = i / rate;
    std::vector<std::vector<double>> values(static_cast<std::size_t>(n_channels),
                                            std::vector<double>(n_points, 0.0));
    for (auto& channel : values) {
        for (int k = 0; k < n_modes; ++k) {
            const double amp = gauss(rng), phase = two_pi * uniform(rng);
            const auto kk = static_cast<std::size_t>(k);
            for (int i = 0; i < n_points; ++i) {
                const double t = times[static_cast<std::size_t>(i)];
                channel[static_cast<std::size_t>(i)] +=
                    amp * std::exp(-decay[kk] * t) * std::sin(two_pi * hz[kk] * t - phase);
            }
        }
        for (double& v : channel) v += 0.01 * gauss(rng);
    }
    std::vector<ChannelPoints> points;
    points.reserve(values.size());
    for (const auto& channel : values) points.push_back({times, channel});
    std::vector<Component> start;
    start.reserve(n_modes);
    // Over the record's 32 s an offset of 0.005 Hz drifts by 0.16 of a cycle, so the start stays
    // in step with its mode.
    for (int k = 0; k < n_modes; ++k)
        start.push_back({1.0, two_pi * (hz[static_cast<std::size_t>(k)] + 0.005), 0.0});
    WorkerPool pool(default_thread_count());
    RefineOptions options;
    options.decay = true;
    // The clock starts once the signal and the pool exist, so neither counts in the fit's time.
    auto begin = std::chrono::steady_clock::now();
    const Result<ChannelsResult> fitted =
        refine_channels(points, search_start(start), {}, options, pool);
    if (!fitted) {
        std::fprintf(stderr, "%s\n", fitted.error().c_str());
        return 1;
    }
    const ChannelsResult& result = *fitted;
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double worst = 0.0;  // the largest error of a frequency, in its deviations
    for (int k = 0; k < n_modes; ++k) {
        // Fitted mode k is compared with true mode k, which relies on the result keeping the order
        // of the start.
        const SharedMode& m = result.modes.modes[static_cast<std::size_t>(k)];
        worst =
            std::max(worst, std::abs(m.freq_hz - hz[static_cast<std::size_t>(k)]) / m.freq_hz_sd);
    }
    std::printf("%d %d %.6f %.3f\n", result.iterations, result.n_parameters, total, worst);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--one") return run_one(std::atoi(argv[2]));
    std::printf(
        "joint fit of channels: %d points at %.0f samples/s each, %d damped modes, %d "
        "threads\n",
        n_points, rate, n_modes, wavetrak::default_thread_count());
    std::printf("  channels  parameters  iterations  whole fit  peak memory  worst frequency\n");
    for (int channels : {16, 4}) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            dup2(pipe_ends[1], 1);
            const std::string c = std::to_string(channels);
            execl("/proc/self/exe", argv[0], "--one", c.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit leaves the stdio buffer copied from the parent
            // unwritten, so the table's heading is not printed twice.
            _exit(127);
        }
        // With the parent's write end still open, a child that printed nothing would leave the
        // read below waiting forever instead of at end of file.
        close(pipe_ends[1]);
        char line[256] = {};
        ssize_t got = read(pipe_ends[0], line, sizeof line - 1);
        close(pipe_ends[0]);
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        int iterations = 0, parameters = 0;
        double total = 0.0, worst = 0.0;
        if (got <= 0 ||
            std::sscanf(line, "%d %d %lf %lf", &iterations, &parameters, &total, &worst) != 4) {
            std::printf("%10d  failed\n", channels);
            continue;
        }
        std::printf("%10d  %10d  %10d  %7.2f s  %8.1f MB  %6.2f sd\n", channels, parameters,
                    iterations, total, usage.ru_maxrss / 1024.0, worst);
        std::fflush(stdout);
    }
    return 0;
}
