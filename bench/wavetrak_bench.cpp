// Measures the search and a whole run on a generated recording: 199,999 points at 48,000
// samples per second, tones switched on and off in bursts with noise, 5 bands of 300 trials,
// 2 of them holding no tone. Prints the times and the ratios the project aims for.
//
//   cmake --workflow --preset bench && build-bench/bench/wavetrak_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fit/band_search.h"
#include "formats/component_file.h"
#include "pool/worker_pool.h"
#include "reference_search.h"
#include "run/run_file.h"
#include "run/run_sequence.h"
#include "run/search_input.h"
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
        {.amp = 0.6,
         .hz = 800,
         .phase = 1.3,
         .burst_period = 1.1,
         .burst_on = 0.4,
         .burst_shift = 0.3},
        {.amp = 0.3,
         .hz = 1500,
         .phase = 2.2,
         .burst_period = 1.3,
         .burst_on = 1.1,
         .burst_shift = 1.1},
    };
    std::string pairs = wavetrak::testing::point_pairs_text(
        wavetrak::testing::make_signal({.n = n_points,
                                        .rate = rate,
                                        .tones = {std::begin(tones), std::end(tones)},
                                        .noise = 0.15,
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

RunSettings quiet_settings(std::FILE* sink) {
    RunSettings settings;
    settings.transcript = sink;
    settings.diagnostics = {sink, "b_wavetrak"};
    return settings;
}

// Reads the run's input files as the program's fitting phase does.
void read_run_input(const RunSettings& settings, SearchInput& input) {
    RunFile parameters("wavetrak.in", RunFile::Mode::read);
    RunFile time_history("b.in", RunFile::Mode::read);
    if (!parameters.open() || !time_history.open() ||
        !read_search_input(parameters, time_history, settings, input)) {
        std::fputs("wavetrak_bench: cannot read the run's inputs\n", stderr);
        std::exit(1);
    }
}

enum class Search { plain, shortcuts, fast };

struct SearchTiming {
    double seconds = 0;
    SearchCounts counts{};
};

SearchTiming time_search(int threads, Search search, std::FILE* sink) {
    RunSettings settings = quiet_settings(sink);
    SearchInput input;
    read_run_input(settings, input);
    settings.shortcuts = search != Search::plain;
    settings.fast = search == Search::fast;
    WorkerPool pool(threads);
    SearchState state;
    auto start = Clock::now();
    fit_cases(
        input, settings, state, [sink](const Component& c) { write_component(sink, c); }, pool);
    return {seconds_since(start), state.counts};
}

struct WholeRun {
    double total = 0;
    double reading = 0;    // the parameter file and b.in
    double synthesis = 0;  // reading back b.out and a.in, summing, writing both output files
};

// The phases of the run sequence, timed one by one.
WholeRun time_whole_run(int threads, std::FILE* sink) {
    WholeRun run;
    const RunSettings settings = quiet_settings(sink);
    WorkerPool pool(threads);
    {
        // The reading alone, timed apart; the run below reads again.
        auto start = Clock::now();
        SearchInput input;
        read_run_input(settings, input);
        run.reading = seconds_since(start);
    }
    auto start = Clock::now();
    SearchState state;
    PointTable points;
    fitting_phase(settings, state, pool, points);
    auto synthesis_start = Clock::now();
    synthesis_phase(settings, pool, points);
    run.synthesis = seconds_since(synthesis_start);
    run.total = seconds_since(start);
    return run;
}

struct ProcessCost {
    double cpu_seconds = 0;  // user and system, all threads
    long peak_kib = 0;
    double wall_seconds = 0;
};

// Runs a program with no arguments in the working directory, through the small measuring
// program, so that its peak memory is its own.
ProcessCost run_process(const char* program) {
    std::string command = std::string("'") + WAVETRAK_MEASURE_BINARY + "' '" + program + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ProcessCost cost;
    if (pipe == nullptr) return cost;
    if (std::fscanf(pipe, "%lf %ld %lf", &cost.cpu_seconds, &cost.peak_kib, &cost.wall_seconds) !=
        3) {
        cost = {};
    }
    pclose(pipe);
    return cost;
}

// Two programs run by turns in the working directory, after one pair not counted, `repeats`
// times each: the median wall time of each, the median of the pairs' ratios (the second's time
// over the first's: a slow moment of the machine slows both of a pair alike) and the largest
// peak memory.
struct Alternated {
    ProcessCost first, second;
    double speed = 0;
};
Alternated median_alternated(const char* first, const char* second, int repeats) {
    run_process(first);
    run_process(second);
    std::vector<double> first_walls, second_walls, ratios;
    Alternated result;
    for (int r = 0; r < repeats; ++r) {
        ProcessCost a = run_process(first), b = run_process(second);
        first_walls.push_back(a.wall_seconds);
        second_walls.push_back(b.wall_seconds);
        ratios.push_back(b.wall_seconds / a.wall_seconds);
        result.first.peak_kib = std::max(result.first.peak_kib, a.peak_kib);
        result.second.peak_kib = std::max(result.second.peak_kib, b.peak_kib);
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size() / 2;
        return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
    };
    result.first.wall_seconds = median(first_walls);
    result.second.wall_seconds = median(second_walls);
    result.speed = median(ratios);
    return result;
}

// The least CPU time and peak memory over repeated runs, which filters out the machine's noise.
ProcessCost least_cost(const char* program, int repeats) {
    ProcessCost least{1e30, 0};
    for (int r = 0; r < repeats; ++r) {
        ProcessCost cost = run_process(program);
        least.cpu_seconds = std::min(least.cpu_seconds, cost.cpu_seconds);
        least.peak_kib = std::max(least.peak_kib, cost.peak_kib);
    }
    return least;
}

// A small record: about 500 points, 2 bands of 300 trials.
void write_small_inputs(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::string pairs = wavetrak::testing::point_pairs_text(wavetrak::testing::make_signal(
        {.n = 468, .rate = 200, .tones = {{1.0, 7, 0.2}, {0.4, 31, 1.1}}, .noise = 0.1}));
    for (const char* name : {"b.in", "a.in"}) {
        std::FILE* file = std::fopen((dir / name).c_str(), "w");
        std::fwrite(pairs.data(), 1, pairs.size(), file);
        std::fclose(file);
    }
    std::FILE* p = std::fopen((dir / "wavetrak.in").c_str(), "w");
    std::fprintf(p, "300\n2\n7 2\n31 4\n");
    std::fclose(p);
}

// A short signal of n points: for n = 2 the pair below, otherwise a tone in noise.
testing::Signal short_signal(int n) {
    if (n == 2) return {{0.0, 0.001}, {0.5, -0.25}};
    return testing::make_signal({.n = n, .rate = 1000, .tones = {{1.0, 12, 0.3}}, .noise = 0.2});
}

// A short signal as a record, with one band of `trials` trials (the program's dr is 4 here).
void write_short_inputs(const std::filesystem::path& dir, int n, long trials) {
    std::filesystem::create_directories(dir);
    std::string pairs = wavetrak::testing::point_pairs_text(short_signal(n));
    for (const char* name : {"b.in", "a.in"}) {
        std::FILE* file = std::fopen((dir / name).c_str(), "w");
        std::fwrite(pairs.data(), 1, pairs.size(), file);
        std::fclose(file);
    }
    std::FILE* p = std::fopen((dir / "wavetrak.in").c_str(), "w");
    std::fprintf(p, "%ld\n1\n12 2\n", trials);
    std::fclose(p);
}

// Seconds per trial of an n-point signal with `n_trials` trials at dr 10, by the program's
// search or by the straightforward loop.
double short_signal_seconds_per_trial(int n, std::int32_t n_trials, bool straightforward,
                                      std::FILE* sink) {
    const RunSettings settings = quiet_settings(sink);
    const testing::Signal signal = short_signal(n);
    SearchInput input(n);
    std::copy(signal.times.begin(), signal.times.end(), input.points.time_slots().begin());
    std::copy(signal.values.begin(), signal.values.end(), input.points.value_slots().begin());
    input.points.resize(n);
    input.parameters.n_trials = n_trials;
    input.dr = 10;
    const Band band{12, 2};
    SearchState state;
    WorkerPool pool(default_thread_count());
    auto start = Clock::now();
    if (straightforward) {
        wavetrak::testing::reference_fit_band(input, band, state, sink, sink);
    } else {
        write_component(sink, fit_case({input.points.times(), input.points.values()}, band,
                                       search_settings(input, settings), settings, state, pool));
    }
    double trials = std::ceil(static_cast<double>(n_trials) / input.dr);
    return seconds_since(start) / trials;
}

// The signals' lengths of the crossover: the search per trial against the straightforward loop.
constexpr int crossover_points[] = {2, 8, 32, 64, 128, 255, 256, 1024, 4096, 16384};
constexpr int crossover_count = std::size(crossover_points);

// What the benchmark measured, for the ratios it ends with.
struct Figures {
    int cores = 1;
    double plain = 0, one = 0, all = 0, fast_one = 0;
    SearchTiming fast_all{};
    WholeRun run{};
    ProcessCost small{}, small_plain{};
    Alternated large_whole{}, small_whole{}, tiny_whole{}, short_whole{};
    double per_trial[crossover_count] = {}, per_trial_plain[crossover_count] = {};
};

// The searches in process, on the large record, then its whole run and peak memory.
void measure_searches(std::FILE* sink, Figures& f) {
    const int cores = f.cores;
    f.plain = time_search(1, Search::plain, sink).seconds;
    std::printf("  search, every trial over every point, 1 thread  : %8.3f s\n", f.plain);
    double plain_all = time_search(cores, Search::plain, sink).seconds;
    std::printf("  search, every trial over every point, %d threads : %8.3f s\n", cores, plain_all);
    f.one = time_search(1, Search::shortcuts, sink).seconds;
    std::printf("  search with exact shortcuts, 1 thread           : %8.3f s\n", f.one);
    f.all = time_search(cores, Search::shortcuts, sink).seconds;
    std::printf("  search with exact shortcuts, %d threads          : %8.3f s\n", cores, f.all);
    f.fast_one = time_search(1, Search::fast, sink).seconds;
    std::printf("  search with fast rejection, 1 thread            : %8.3f s\n", f.fast_one);
    f.fast_all = time_search(cores, Search::fast, sink);
    std::printf("  search with fast rejection, %d threads           : %8.3f s\n", cores,
                f.fast_all.seconds);
    const SearchCounts& c = f.fast_all.counts;
    double trials = static_cast<double>(c.zero_amplitude + c.fast + c.too_close + c.exact);
    std::printf("    trials decided fast                           : %7.2f %%\n",
                100.0 * c.fast / trials);
    std::printf("    trials too close to call (then exact)         : %7.2f %%\n",
                100.0 * c.too_close / trials);
    std::printf("    trials exact only (no shortcut applied)       : %7.2f %%\n",
                100.0 * c.exact / trials);
    std::printf("    trials of amplitude 0 (the residual's size)   : %7.2f %%\n",
                100.0 * c.zero_amplitude / trials);
    f.run = time_whole_run(cores, sink);
    std::printf("  whole run, %d threads                            : %8.3f s\n", cores,
                f.run.total);
    std::printf("    reading wavetrak.in and b.in                  : %8.3f s\n", f.run.reading);
    std::printf("    synthesis: reading back, summing, writing     : %8.3f s\n", f.run.synthesis);
}

// Whole processes on a small record and a 2-point signal, against the straightforward program,
// and the 2-point search in process.
void measure_small_runs(const std::filesystem::path& dir, Figures& f) {
    std::filesystem::current_path(dir / "small");
    f.small = least_cost(WAVETRAK_BINARY, 30);
    f.small_plain = least_cost(WAVETRAK_STRAIGHTFORWARD_BINARY, 30);
    std::filesystem::path tiny_dir = dir / "tiny";
    write_short_inputs(tiny_dir, 2, 210000000);
    std::filesystem::current_path(tiny_dir);
    f.tiny_whole = median_alternated(WAVETRAK_BINARY, WAVETRAK_STRAIGHTFORWARD_BINARY, 3);
    std::filesystem::path short_dir = dir / "short";
    write_short_inputs(short_dir, 64, 10000000);
    std::filesystem::current_path(short_dir);
    f.short_whole = median_alternated(WAVETRAK_BINARY, WAVETRAK_STRAIGHTFORWARD_BINARY, 3);
    std::filesystem::current_path(dir);
    std::printf("  whole processes, median wall time of alternated runs:\n");
    const Alternated* shorts[] = {&f.tiny_whole, &f.short_whole};
    const char* names[] = {"2-point signal, 210000000 trials", "64-point signal, 10000000 trials"};
    for (int k = 0; k < 2; ++k) {
        std::printf(
            "    %s, 3 each: b_wavetrak %6.3f s %5.2f MB, straightforward %6.3f s %5.2f MB\n",
            names[k], shorts[k]->first.wall_seconds, shorts[k]->first.peak_kib / 1024.0,
            shorts[k]->second.wall_seconds, shorts[k]->second.peak_kib / 1024.0);
    }
    std::printf("  small run (468 points, 2 bands x 300 trials), least of 30:\n");
    std::printf("    b_wavetrak: CPU %6.2f ms, peak memory %5.2f MB\n", f.small.cpu_seconds * 1e3,
                f.small.peak_kib / 1024.0);
    std::printf("    straightforward search, 1 thread: CPU %6.2f ms, peak memory %5.2f MB\n",
                f.small_plain.cpu_seconds * 1e3, f.small_plain.peak_kib / 1024.0);
}

// Whole processes by turns with the straightforward program, each its output read through a
// pipe: the large record (15 pairs) and the small one (61 pairs). `dir` holds the large
// record's inputs, and the small one's in dir/small.
constexpr int large_pairs = 15;
constexpr int small_pairs = 61;
void measure_processes(const std::filesystem::path& dir, Figures& f) {
    std::filesystem::current_path(dir);
    f.large_whole =
        median_alternated(WAVETRAK_BINARY, WAVETRAK_STRAIGHTFORWARD_BINARY, large_pairs);
    std::filesystem::current_path(dir / "small");
    f.small_whole =
        median_alternated(WAVETRAK_BINARY, WAVETRAK_STRAIGHTFORWARD_BINARY, small_pairs);
    std::filesystem::current_path(dir);
    std::printf("  whole processes by turns, output read through a pipe, medians:\n");
    std::printf(
        "    large record, %d pairs: b_wavetrak %7.2f ms %5.2f MB, straightforward %7.1f ms "
        "%5.2f MB\n",
        large_pairs, f.large_whole.first.wall_seconds * 1e3, f.large_whole.first.peak_kib / 1024.0,
        f.large_whole.second.wall_seconds * 1e3, f.large_whole.second.peak_kib / 1024.0);
    std::printf(
        "    small run, %d pairs:    b_wavetrak %7.2f ms %5.2f MB, straightforward %7.2f ms "
        "%5.2f MB\n",
        small_pairs, f.small_whole.first.wall_seconds * 1e3, f.small_whole.first.peak_kib / 1024.0,
        f.small_whole.second.wall_seconds * 1e3, f.small_whole.second.peak_kib / 1024.0);
}

// The search per trial against the straightforward loop on signals of 2 to 16,384 points, in
// process, alternated and the least of three taken, so a slow moment favours neither.
void measure_crossover(std::FILE* sink, Figures& f) {
    std::printf(
        "  per trial at dr 10, least of 3: points, b_wavetrak's search, straightforward loop\n");
    for (int k = 0; k < crossover_count; ++k) {
        const int n = crossover_points[k];
        const auto trials = static_cast<std::int32_t>(std::max(100000.0, 4e8 / n));
        f.per_trial[k] = f.per_trial_plain[k] = 1e30;
        for (int r = 0; r < 3; ++r) {
            f.per_trial[k] =
                std::min(f.per_trial[k], short_signal_seconds_per_trial(n, trials, false, sink));
            f.per_trial_plain[k] = std::min(f.per_trial_plain[k],
                                            short_signal_seconds_per_trial(n, trials, true, sink));
        }
        std::printf("    %6d  %10.1f ns  %10.1f ns  %6.2f times as fast\n", n, f.per_trial[k] * 1e9,
                    f.per_trial_plain[k] * 1e9, f.per_trial_plain[k] / f.per_trial[k]);
    }
}

// The processor's name as the kernel gives it (the first "model name" of /proc/cpuinfo): the
// ratios are to be read for that processor.
std::string processor_name() {
    std::FILE* file = std::fopen("/proc/cpuinfo", "r");
    if (file == nullptr) return "unknown";
    char line[512];
    std::string name = "unknown";
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string text = line;
        if (text.rfind("model name", 0) != 0) continue;
        std::size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        name = text.substr(text.find_first_not_of(" \t", colon + 1));
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        break;
    }
    std::fclose(file);
    return name;
}

// The whole processes' ratios, each target beside it.
void print_process_ratios(const Figures& f) {
    auto memory = [](const Alternated& a) {
        return static_cast<double>(a.first.peak_kib) / static_cast<double>(a.second.peak_kib);
    };
    std::printf("\nratios against the straightforward program on %s (target in brackets)\n",
                processor_name().c_str());
    std::printf("  large record, whole processes: speed              : %6.2f  (at least 40)\n",
                f.large_whole.speed);
    std::printf("    peak memory                                     : %6.2f  (at most 1.25)\n",
                memory(f.large_whole));
    std::printf("  small run, whole processes: speed                 : %6.2f  (at least 1.2)\n",
                f.small_whole.speed);
    std::printf("    peak memory                                     : %6.2f  (at most 1.25)\n",
                memory(f.small_whole));
}

// Each target beside its measured ratio.
void print_ratios(const Figures& f) {
    const int cores = f.cores;
    auto speed = [](const Alternated& a) { return a.speed; };
    double least_crossover = 1e30;
    for (int k = 0; k < crossover_count; ++k) {
        least_crossover = std::min(least_crossover, f.per_trial_plain[k] / f.per_trial[k]);
    }
    print_process_ratios(f);
    std::printf("  2-point signal, 2.1e8 trials, whole processes     : %6.2f  (at least 1.5)\n",
                speed(f.tiny_whole));
    std::printf("  64-point signal, 1e7 trials, whole processes      : %6.2f  (at least 1.5)\n",
                speed(f.short_whole));
    std::printf("  per trial, the least over 2 to 16,384 points      : %6.2f  (at least 1)\n",
                least_crossover);
    std::printf("  plain search 1 thread / fast search %d threads     : %6.2f  (at least 20)\n",
                cores, f.plain / f.fast_all.seconds);
    std::printf("  plain search 1 thread / whole run %d threads       : %6.2f\n", cores,
                f.plain / f.run.total);
    std::printf("  fast search: 1 thread / %d threads                 : %6.2f\n", cores,
                f.fast_one / f.fast_all.seconds);
    std::printf("  exact shortcuts / fast rejection, %d threads       : %6.2f\n", cores,
                f.all / f.fast_all.seconds);
    std::printf("  small run CPU less straightforward's              : %+6.2f ms\n",
                (f.small.cpu_seconds - f.small_plain.cpu_seconds) * 1e3);
    std::printf("  all reading and writing                           : %6.2f %% of the whole run\n",
                100.0 * (f.run.reading + f.run.synthesis) / f.run.total);
}

}  // namespace

// Options: none for everything; --processes for the whole processes alone; --write-inputs DIR
// for the large record's inputs in DIR and the small one's in DIR/small, to be timed from
// outside; --phases for the phases of a run of the inputs in the working directory, in process.
int main(int argc, char** argv) {
    const std::string option = argc >= 2 ? argv[1] : "";
    if (argc == 3 && option == "--write-inputs") {
        const std::filesystem::path out = argv[2];
        std::filesystem::create_directories(out);
        write_inputs(out);
        write_small_inputs(out / "small");
        return 0;
    }
    if (argc == 2 && option == "--phases") {
        std::FILE* sink = std::fopen("/dev/null", "w");
        for (int r = 0; r < 5; ++r) {
            WholeRun run = time_whole_run(default_thread_count(), sink);
            std::printf("whole run %6.1f ms: reading %5.1f ms, synthesis %5.1f ms\n",
                        run.total * 1e3, run.reading * 1e3, run.synthesis * 1e3);
        }
        return 0;
    }
    if (argc > 2 || (argc == 2 && option != "--processes")) {
        std::fputs("usage: wavetrak_bench [--processes | --write-inputs DIR | --phases]\n", stderr);
        return 2;
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wavetrak-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    std::filesystem::path dir = pattern;
    write_inputs(dir);
    write_small_inputs(dir / "small");
    std::filesystem::current_path(dir);
    std::FILE* sink = std::fopen("/dev/null", "w");
    Figures figures;
    figures.cores = default_thread_count();

    std::printf(
        "b_wavetrak benchmark: %d points at %.0f samples/s, 5 bands x 300 trials, %d cores of "
        "%s\n",
        n_points, rate, figures.cores, processor_name().c_str());
    if (option == "--processes") {
        measure_processes(dir, figures);
        print_process_ratios(figures);
    } else {
        measure_searches(sink, figures);
        measure_processes(dir, figures);
        measure_small_runs(dir, figures);
        measure_crossover(sink, figures);
        print_ratios(figures);
    }

    std::fclose(sink);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
