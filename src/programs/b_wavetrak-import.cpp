#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/audio_file.h"
#include "formats/delimited_text.h"
#include "formats/parameter_file.h"
#include "formats/point_pairs.h"
#include "formats/record_folder.h"
#include "pool/worker_pool.h"
#include "programs/command_line.h"
#include "refine/extract.h"
#include "spectrum/detrend.h"

namespace {

constexpr const char* program = "b_wavetrak-import";

int fail(const std::string& message) { return wavetrak::report_failure(program, message); }

struct Options {
    std::string source;
    std::string output;
    int channel = 1;
    bool mix = false;
    double start = 0.0;
    double duration = -1.0;
    std::string time_column, value_column, delimiter;
    double sample_rate = 0.0;
    bool demean = false;
    int detrend = -1;
    int every = 1;
    std::string propose;  // K or auto
    int trials = 300;
    bool decay = false;  // proposals: each line a damped mode
    double fap = 0.01;
};

int parse_options(int argc, char** argv, Options& o) {
    using namespace wavetrak;
    CLI::App app(
        "Makes a record folder for b_wavetrak (b.in, a.in as its copy, and with --propose a\n"
        "wavetrak.in) from an audio file (WAV, FLAC, Ogg, AIFF and the rest libsndfile reads)\n"
        "or from delimited text (CSV, TSV or blank-separated, with or without a header).\n\n"
        "Examples:\n  b_wavetrak-import recording.wav --channel 2 --duration 4 -o r1\n"
        "  b_wavetrak-import log.csv --time t --value accel_x --demean --propose auto -o r2\n"
        "  b_wavetrak-import samples.txt --sample-rate 1000 -o r3\n",
        program);
    app.add_option("SOURCE", o.source, "the audio or text file")->required();
    app.add_option("-o,--output", o.output, "the record folder to make (or to fill)")
        ->required()
        ->option_text("DIR");
    auto* channel = app.add_option("--channel", o.channel, "audio: the channel, from 1 (default 1)")
                        ->option_text("N")
                        ->check(CLI::PositiveNumber);
    app.add_flag("--mix", o.mix, "audio: the mean of all channels")->excludes(channel);
    app.add_option("--start", o.start,
                   "take the points from S seconds on (audio: from the file's "
                   "start; text: from that time)")
        ->option_text("S")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--duration", o.duration, "take D seconds at most")
        ->option_text("D")
        ->check(CLI::PositiveNumber);
    auto* time = app.add_option("--time", o.time_column,
                                "text: the time column, by header name or number from 1 "
                                "(default 1)")
                     ->option_text("COLUMN");
    app.add_option("--value", o.value_column,
                   "text: the value column, by name or number (default the 2nd, or the 1st "
                   "with --sample-rate)")
        ->option_text("COLUMN");
    app.add_option("--delimiter", o.delimiter,
                   "text: , ; tab or space (default: told from the first line)")
        ->option_text("C")
        ->check(CLI::IsMember({",", ";", "tab", "\t", "space", " "}));
    app.add_option("--sample-rate", o.sample_rate, "text without a time column: samples per second")
        ->option_text("R")
        ->check(CLI::PositiveNumber)
        ->excludes(time);
    app.add_flag("--demean", o.demean, "take out the mean");
    app.add_option("--detrend", o.detrend,
                   "take out the polynomial trend of degree D (0 to 5), as b_wavetrak-refine "
                   "--trend fits it")
        ->option_text("D")
        ->check(CLI::Range(0, 5));
    app.add_option("--every", o.every, "keep every Nth point (after --start and --duration)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    app.add_option("--propose", o.propose,
                   "write wavetrak.in with bands around the K strongest lines, extracted one at "
                   "a time and fitted jointly with the offset (and --detrend's trend), or auto: "
                   "every significant line (see --fap)")
        ->option_text("K|auto")
        ->check(peak_count_check());
    app.add_flag("--decay", o.decay, "with --propose: extract each line as a damped mode");
    add_fap_option(app, o.fap);
    app.add_option("--trials", o.trials, "with --propose: trials per band (default 300)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    app.set_version_flag("--version", std::string(program) + " " + project_version);
    return parse_command_line(app, argc, argv);
}

bool is_text(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    for (const char* text : {".csv", ".tsv", ".txt", ".dat", ".asc", ".prn", ".in"}) {
        if (ext == text) return true;
    }
    return false;
}

char delimiter_of(const std::string& text) {
    if (text.empty()) return 0;
    if (text == "tab") return '\t';
    if (text == "space") return ' ';
    return text[0];
}

struct Points {
    std::vector<double> times, values;
    std::string what;  // what was read, for the closing line
};

bool read_source(const Options& o, Points& points, std::string& error) {
    using namespace wavetrak;
    if (!is_text(o.source)) {
        AudioOptions audio{o.channel, o.mix, o.start, o.duration};
        AudioData data;
        if (!read_audio(o.source, audio, data, error)) return false;
        char what[256];
        std::snprintf(
            what, sizeof what, "%s, %d channel%s at %g samples/s; %s; values %s",
            data.format.c_str(), data.channels, data.channels == 1 ? "" : "s", data.sample_rate,
            o.mix ? "the mean of the channels" : ("channel " + std::to_string(o.channel)).c_str(),
            data.integer_samples ? "as the integers stored (counts)"
                                 : "as the floating-point samples stored");
        points = {std::move(data.times), std::move(data.values), what};
        return true;
    }
    std::ifstream in(o.source, std::ios::binary);
    if (!in) {
        error = o.source + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    DelimitedOptions options{o.time_column, o.value_column, delimiter_of(o.delimiter),
                             o.sample_rate};
    DelimitedData data;
    if (!read_delimited(text.str(), o.source, options, data, error)) return false;
    points.what =
        (data.header ? "a header, " : "no header, ") +
        (o.sample_rate > 0.0 ? "times from " + std::to_string(o.sample_rate) + " samples/s"
                             : "times from " + data.time_name) +
        ", values from " + data.value_name;
    // --start and --duration on the times.
    for (std::size_t i = 0; i < data.times.size(); ++i) {
        const double t = data.times[i];
        if (t < o.start || (o.duration >= 0.0 && t >= o.start + o.duration)) continue;
        points.times.push_back(t);
        points.values.push_back(data.values[i]);
    }
    if (points.times.empty()) {
        error = o.source + ": no point lies in the stretch --start and --duration choose";
        return false;
    }
    return true;
}

// --every, then the program's limit, said when it cuts.
void thin_and_cut(const Options& o, Points& points) {
    if (o.every > 1) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points.times.size(); i += static_cast<std::size_t>(o.every)) {
            points.times[kept] = points.times[i];
            points.values[kept] = points.values[i];
            ++kept;
        }
        points.times.resize(kept);
        points.values.resize(kept);
    }
    const auto limit = static_cast<std::size_t>(wavetrak::max_points);
    if (points.times.size() > limit) {
        std::fprintf(stderr,
                     "%s: %zu points, of which b_wavetrak reads %zu: kept the first %zu (%.9g to "
                     "%.9g s), left out the rest (%.9g to %.9g s); choose the stretch with "
                     "--start and --duration, or thin with --every N\n",
                     program, points.times.size(), limit, limit, points.times.front(),
                     points.times[limit - 1], points.times[limit], points.times.back());
        points.times.resize(limit);
        points.values.resize(limit);
    }
}

int run(int argc, char** argv) {
    using namespace wavetrak;
    Options o;
    if (int status = parse_options(argc, argv, o); status >= 0) return status;
    Points points;
    std::string error;
    if (!read_source(o, points, error)) return fail(error);
    thin_and_cut(o, points);
    if (points.times.size() < 2)
        return fail(o.source + ": " + std::to_string(points.times.size()) +
                    " point: a record needs at least 2");
    std::vector<double> values = points.values;
    if (o.detrend >= 0) {
        values = detrended(points.times, points.values, o.detrend);
    } else if (o.demean) {
        values = detrended(points.times, points.values, 0);
    }
    std::vector<SearchBand> bands;
    if (!o.propose.empty()) {
        WorkerPool pool(WorkerPool::all_cpus);
        ExtractOptions extract;
        extract.automatic = o.propose == "auto";
        extract.count = extract.automatic ? max_cases : std::stoi(o.propose);
        extract.decay = o.decay;
        extract.trend = std::max(o.detrend, 0);
        extract.fap_level = o.fap;
        const std::vector<ExtractedLine> lines = extract_lines(points.times, values, extract, pool);
        for (const ExtractedLine& b : lines) bands.push_back({b.centre, b.half_width});
        const std::string hint =
            o.decay ? std::string()
                    : side_line_hint(lines, points.times.back() - points.times.front(), "Hz");
        if (!hint.empty()) std::fprintf(stderr, "%s: %s\n", program, hint.c_str());
        if (bands.empty()) {
            return fail(o.source + (extract.automatic
                                        ? ": no line is significant (false-alarm probability at "
                                          "most " +
                                              number_text(o.fap) + " and S/N 4 or more)"
                                        : ": no peak to propose a band around"));
        }
    }
    if (!write_record_folder(o.output, points.times, values, o.trials, bands, error)) {
        return fail(error);
    }
    std::printf("%s: %zu points from %.9g to %.9g s (%s)%s%s\n", o.output.c_str(),
                points.times.size(), points.times.front(), points.times.back(), points.what.c_str(),
                o.detrend >= 0 ? (", less the trend of degree " + std::to_string(o.detrend)).c_str()
                : o.demean     ? ", less the mean"
                               : "",
                bands.empty() ? ""
                              : (", " + std::to_string(bands.size()) +
                                 (bands.size() == 1 ? " band" : " bands") + " proposed")
                                    .c_str());
    return std::fflush(stdout) == 0 ? 0 : fail("standard output cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
    return wavetrak::run_guarded(program, [&] { return run(argc, argv); });
}
