// Benchmark of the proposal of damped modes on even times (the matrix pencil, the screen and the
// joint fits): one record of 100,000 points with 20 damped modes, and 16 channels of 65,536
// points sharing 20, each in a child process so that the peak memory is the proposal's own; then
// how often noise alone gets a line: records of white noise and of red noise (AR(1), phi 0.97),
// 4,000 points each, proposed with --propose auto --decay (200 each) and --propose auto (400
// each), and how often the refinement of what was proposed calls a line significant; and six
// channels of a structure with a close pair over 40 realisations (structure_realisations).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "identify/propose.h"
#include "pool/worker_pool.h"
#include "refine/channels_refine.h"
#include "refine/notes.h"
#include "refine/record_refine.h"

namespace {

using namespace wavetrak;
constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr int n_modes = 20;
constexpr double rate = 2048.0;

ExtractOptions automatic_modes() {
    ExtractOptions options;
    options.automatic = true;
    options.count = 1999;
    options.decay = true;
    return options;
}

// `n_channels` channels of `n_points` sharing 20 damped modes (20 to 810 Hz, decays 0.02 to
// 0.12 /s; amplitudes and phases each channel's own), with noise 0.01; prints the time, the
// modes proposed and how many lie within 0.01 Hz of a true one.
int run_one(int n_channels, int n_points) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> hz(n_modes), decay(n_modes);
    for (std::size_t k = 0; k < n_modes; ++k) {
        hz[k] = 20.0 + 40.0 * static_cast<double>(k) + 10.0 * uniform(rng);
        decay[k] = 0.02 + 0.1 * uniform(rng);
    }
    std::vector<double> times(static_cast<std::size_t>(n_points));
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<double>(i) / rate;
    std::vector<std::vector<double>> values(static_cast<std::size_t>(n_channels),
                                            std::vector<double>(times.size(), 0.0));
    for (auto& channel : values) {
        for (std::size_t k = 0; k < n_modes; ++k) {
            const double amp = 0.2 + gauss(rng) * gauss(rng), phase = two_pi * uniform(rng);
            for (std::size_t i = 0; i < times.size(); ++i) {
                channel[i] += amp * std::exp(-decay[k] * times[i]) *
                              std::sin(two_pi * hz[k] * times[i] - phase);
            }
        }
        for (double& v : channel) v += 0.01 * gauss(rng);
    }
    std::vector<ChannelPoints> points;
    points.reserve(values.size());
    for (const auto& channel : values) points.push_back({times, channel});
    WorkerPool pool(default_thread_count());
    const auto begin = std::chrono::steady_clock::now();
    const Proposal proposal =
        (n_channels == 1 ? propose_lines(times, values[0], automatic_modes(), pool)
                         : propose_channel_lines(points, automatic_modes(), pool))
            .value();
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    int true_ones = 0;
    for (const ExtractedLine& line : proposal.lines) {
        for (double f : hz) true_ones += std::abs(line.band.centre - f) < 0.01 ? 1 : 0;
    }
    std::fprintf(stderr, "%s\n", proposal_summary(proposal).c_str());
    std::printf("%.6f %zu %d\n", total, proposal.lines.size(), true_ones);
    return 0;
}

// Of `records` records of noise alone (AR(1) with `phi`; 0 for white), those with any line
// proposed, and those where the refinement of what was proposed calls one significant; the
// proposal of damped modes (`decay`) or of steady lines.
struct NoiseCount {
    int proposed = 0;
    int significant = 0;
};

NoiseCount noise_records_with_lines(double phi, int records, int n_points, bool decay,
                                    WorkerPool& pool) {
    NoiseCount count;
    for (int r = 0; r < records; ++r) {
        std::mt19937_64 rng(1000 + static_cast<unsigned>(r));
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> times, values;
        double previous = 0.0;
        for (int i = 0; i < n_points; ++i) {
            times.push_back(i / 100.0);
            previous = phi * previous + gauss(rng);
            values.push_back(previous);
        }
        ExtractOptions options = automatic_modes();
        options.decay = decay;
        const std::vector<ExtractedLine> lines =
            propose_lines(times, values, options, pool).value().lines;
        if (lines.empty()) continue;
        ++count.proposed;
        std::vector<Component> start;
        std::vector<Band> bands;
        for (const ExtractedLine& line : lines) {
            start.push_back({line.amplitude, two_pi * line.band.centre, 0.0});
            bands.push_back(line.band);
        }
        RefineOptions refine_with;
        refine_with.decay = decay;
        const Result<RefineResult> result =
            refine_record(times, values, search_start(start), bands, refine_with, pool);
        if (!result) continue;
        bool any = false;
        for (const RefinedComponent& c : result->components) any = any || is_significant(c);
        count.significant += any ? 1 : 0;
    }
    return count;
}

// The structure: five modes, their damping ratios and amplitudes, and their shapes in six
// channels.
constexpr double structure_hz[5] = {3.2, 9.4, 14.94, 15.32, 20.5};
constexpr double structure_zeta[5] = {0.02, 0.02, 0.03, 0.03, 0.06};
constexpr double structure_amp[5] = {1.0, 0.7, 0.5, 0.45, 0.3};
constexpr double structure_shape[6][5] = {
    {0.3, 0.8, 1.0, 0.9, 0.7},     {0.6, 1.0, 0.4, -0.6, -0.9}, {0.8, 0.6, -0.7, -0.5, 0.8},
    {0.95, -0.2, -0.8, 0.9, -0.4}, {1.0, -0.9, 0.6, 0.3, 0.6},  {0.5, -0.4, 0.9, -1.0, 0.3}};

// Realisation `record` of the structure's six channels, 4,000 points at 200 samples/s (`times`),
// noise 2 % of each channel's RMS.
std::vector<std::vector<double>> structure_record(int record, std::vector<double>& times) {
    const int n = 4000;
    const double dt = 0.005;
    const double* hz = structure_hz;
    const double* zeta = structure_zeta;
    const double* amp = structure_amp;
    const auto& shape = structure_shape;
    std::mt19937_64 rng(100 + static_cast<unsigned>(record));
    std::normal_distribution<double> gauss(0.0, 1.0);
    times.assign(n, 0.0);
    for (int i = 0; i < n; ++i) times[i] = i * dt;
    std::vector<std::vector<double>> values(6, std::vector<double>(n));
    for (int c = 0; c < 6; ++c) {
        double ss = 0.0;
        for (int i = 0; i < n; ++i) {
            double v = 0.0;
            for (int k = 0; k < 5; ++k) {
                v += amp[k] * shape[c][k] * std::exp(-zeta[k] * two_pi * hz[k] * times[i]) *
                     std::sin(two_pi * hz[k] * times[i] + 0.3 * k);
            }
            values[c][i] = v;
            ss += v * v;
        }
        const double sigma = 0.02 * std::sqrt(ss / n);
        for (double& v : values[c]) v += sigma * gauss(rng);
    }
    return values;
}

// The median of counts (the lower of the middle two), 0 of none.
int median_of(std::vector<int> counts) {
    if (counts.empty()) return 0;
    const auto middle = counts.begin() + static_cast<std::ptrdiff_t>((counts.size() - 1) / 2);
    std::nth_element(counts.begin(), middle, counts.end());
    return *middle;
}

// Six channels of a structure with five damped modes, two 0.38 Hz apart (damping ratios 2 to
// 6 %, noise 2 % of each channel's RMS, 4,000 points at 200 samples/s), over `records`
// realisations: the channels' proposal, then the joint fit from it; prints the records with a
// spurious mode, the modes missed, the joint fits that converged in 200 iterations (and their
// iterations' median and most), and for each
// mode the root mean square of the decay's and of the third channel's phase's error over its
// deviation.
void structure_realisations(int records, WorkerPool& pool) {
    const double* hz = structure_hz;
    const double* zeta = structure_zeta;
    std::vector<double> decay_z2(5, 0.0), phase_z2(5, 0.0);
    std::vector<int> counted(5, 0);
    int spurious_records = 0, missed = 0, converged = 0;
    std::vector<int> iterations;
    for (int record = 0; record < records; ++record) {
        std::vector<double> times;
        const std::vector<std::vector<double>> values = structure_record(record, times);
        std::vector<ChannelPoints> channels;
        channels.reserve(6);
        for (int c = 0; c < 6; ++c) channels.push_back({times, values[c]});
        const Proposal proposal = propose_channel_lines(channels, automatic_modes(), pool).value();
        int spurious = 0;
        std::vector<int> found(5, 0);
        std::vector<Component> start;
        std::vector<Band> bands;
        for (const ExtractedLine& line : proposal.lines) {
            int k = -1;
            for (int q = 0; q < 5; ++q)
                if (std::abs(line.band.centre - hz[q]) < 0.05) k = q;
            if (k < 0)
                ++spurious;
            else
                found[static_cast<std::size_t>(k)] = 1;
            start.push_back({line.amplitude, two_pi * line.band.centre, 0.0});
            bands.push_back(line.band);
        }
        spurious_records += spurious > 0 ? 1 : 0;
        for (int f : found) missed += 1 - f;
        RefineOptions options;
        options.decay = true;
        const Result<ChannelsResult> fitted =
            refine_channels(channels, search_start(start), bands, options, pool);
        if (!fitted) continue;
        const ChannelsResult& fit = *fitted;
        converged += fit.converged() ? 1 : 0;
        iterations.push_back(fit.iterations);
        for (std::size_t j = 0; j < fit.modes.modes.size(); ++j) {
            const SharedMode& mode = fit.modes.modes[j];
            int k = -1;
            for (int q = 0; q < 5; ++q)
                if (std::abs(mode.freq_hz - hz[q]) < 0.05) k = q;
            if (k < 0) continue;
            const auto q = static_cast<std::size_t>(k);
            const double dz = (mode.decay - zeta[q] * two_pi * hz[q]) / mode.decay_sd;
            const RefinedComponent& third = fit.channels[2].components[j];
            const double truth = -0.3 * k + (structure_shape[2][q] < 0.0 ? std::numbers::pi : 0.0);
            const double pz = std::remainder(third.phase - truth, two_pi) / third.phase_sd;
            decay_z2[q] += dz * dz;
            phase_z2[q] += pz * pz;
            ++counted[q];
        }
    }
    std::printf(
        "six channels, five modes (two 0.38 Hz apart), %d records: a spurious mode in %d, "
        "modes missed %d, joint fits converged in 200 iterations %d (iterations: median %d, "
        "most %d)\n",
        records, spurious_records, missed, converged, median_of(iterations),
        iterations.empty() ? 0 : *std::max_element(iterations.begin(), iterations.end()));
    for (std::size_t q = 0; q < 5; ++q) {
        std::printf("  mode %5.2f Hz: decay error/sd rms %.2f, phase error/sd rms %.2f (%d)\n",
                    hz[q], std::sqrt(decay_z2[q] / counted[q]), std::sqrt(phase_z2[q] / counted[q]),
                    counted[q]);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--one")
        return run_one(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 2 && std::string(argv[1]) == "--structure") {
        // The six channels' realisations alone.
        WorkerPool pool(default_thread_count());
        structure_realisations(40, pool);
        return 0;
    }
    std::printf("proposal of damped modes on even times: %d modes, %.0f samples/s, %d threads\n",
                n_modes, rate, default_thread_count());
    std::printf("  channels  points each  proposal  peak memory  modes proposed  true\n");
    const int cases[2][2] = {{1, 100000}, {16, 65536}};
    for (const auto& c : cases) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            dup2(pipe_ends[1], 1);
            const std::string channels = std::to_string(c[0]), points = std::to_string(c[1]);
            execl("/proc/self/exe", argv[0], "--one", channels.c_str(), points.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_ends[1]);
        char line[256] = {};
        const ssize_t got = read(pipe_ends[0], line, sizeof line - 1);
        close(pipe_ends[0]);
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        double total = 0.0;
        int proposed = 0, true_ones = 0;
        if (got <= 0 || std::sscanf(line, "%lf %d %d", &total, &proposed, &true_ones) != 3) {
            std::printf("%10d  failed\n", c[0]);
            continue;
        }
        std::printf("%10d  %11d  %6.2f s  %8.1f MB  %14d  %4d\n", c[0], c[1], total,
                    usage.ru_maxrss / 1024.0, proposed, true_ones);
        std::fflush(stdout);
    }
    WorkerPool pool(default_thread_count());
    structure_realisations(40, pool);
    for (const bool decay : {true, false}) {
        for (const double phi : {0.0, 0.97}) {
            const int records = decay ? 200 : 400;
            const NoiseCount count = noise_records_with_lines(phi, records, 4000, decay, pool);
            std::printf(
                "noise %s, %s: a line proposed in %d of %d records of 4,000 points, one "
                "significant once refined in %d\n",
                phi == 0.0 ? "white" : "AR(1), phi 0.97", decay ? "damped modes" : "steady lines",
                count.proposed, records, count.significant);
            std::fflush(stdout);
        }
    }
    return 0;
}
