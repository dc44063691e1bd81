/*
 * Turns the file a user names into one list of times and values, whether it holds audio or columns
 * of text. The path's extension alone picks the reader, and both readers fill the same
 * ImportedPoints, so the point check and the thinning need not know the kind; text points also
 * carry line numbers, which the check puts into its messages. To import a whole recording,
 * channel_sources first splits one source into one per channel, each of which can then be read by
 * itself. Nothing is kept between calls: all settings travel in ImportSource.
 */
#include "formats/import_source.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wavetrak {
namespace {

// The stretch, channel and scaling are left to read_audio, which gets source.audio whole. The
// lines stay empty, which origin takes as the sign that there is no line to name.
Result<ImportedPoints> read_audio_source(const ImportSource& source) {
    Result<AudioData> read = read_audio(source.path, source.audio);
    if (!read) return Failure{read.error()};
    AudioData& data = *read;
    const AudioOptions& o = source.audio;
    // A longer description is cut at 255 characters instead of running past the buffer.
    char what[256];
    std::snprintf(
        what, sizeof what, "%s, %d channel%s at %g samples/s; %s; values %s", data.format.c_str(),
        data.channels, data.channels == 1 ? "" : "s", data.sample_rate,
        o.mix ? "the mean of the channels" : ("channel " + std::to_string(o.channel)).c_str(),
        !data.integer_samples ? "as the floating-point samples stored"
        : o.full_scale        ? "as fractions of full scale"
                              : "as the integers stored (counts)");
    return ImportedPoints{std::move(data.times), std::move(data.values), {}, what};
}

// The whole of a text file, or why it cannot be read.
Result<std::string> file_text(const std::string& path) {
    // Binary mode passes the line ends on as stored, without translation on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure{path + ": " + std::strerror(errno)};
    std::stringstream text;
    // An empty file sets the failbit of `text` here, but str() still gives an empty string, so it
    // is read_delimited that reports the lack of data.
    text << in.rdbuf();
    return text.str();
}

Result<ImportedPoints> read_text_source(const ImportSource& source) {
    const Result<std::string> text = file_text(source.path);
    if (!text) return Failure{text.error()};
    const Result<DelimitedData> read = read_delimited(*text, source.path, source.text);
    if (!read) return Failure{read.error()};
    const DelimitedData& data = *read;
    ImportedPoints points;
    const double rate = source.text.sample_rate;
    points.what = (data.header ? "a header, " : "no header, ") +
                  (rate > 0.0 ? "times from " + std::to_string(rate) + " samples/s"
                              : "times from " + data.time_name) +
                  ", values from " + data.value_name;
    // --start and --duration on the times.
    const double start = source.audio.start;
    const double duration = source.audio.duration;
    for (std::size_t i = 0; i < data.times.size(); ++i) {
        const double t = data.times[i];
        // The stretch takes in its start but not its end: start 2 and duration 3 keep 2 <= t < 5.
        // With no start given the duration counts from the first time read, so times from -1 with
        // duration 3 are kept below 2. A negative duration sets no end. A NaN time compares false
        // and is kept for the caller to deal with.
        if ((source.start_given && t < start) ||
            (duration >= 0.0 &&
             t >= (source.start_given ? start : data.times.front()) + duration)) {
            continue;
        }
        points.times.push_back(t);
        points.values.push_back(data.values[i]);
        points.lines.push_back(data.lines[i]);
    }
    if (points.times.empty())
        return Failure{source.path +
                       ": no point lies in the stretch --start and --duration choose"};
    return points;
}

// Where point `i` (from 0) came from, for messages: "SOURCE: line L: " or "SOURCE: ".
std::string origin(const ImportSource& source, const ImportedPoints& points, std::size_t i) {
    return source.path +
           (points.lines.empty() ? std::string() : ": line " + std::to_string(points.lines[i])) +
           ": ";
}

}  // namespace

bool is_text_source(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The same extensions stand in text_extensions, which is one string for messages; a change to
    // either list must be made in both.
    for (const char* text : {".csv", ".tsv", ".txt", ".dat", ".asc", ".prn", ".log", ".in"}) {
        if (ext == text) return true;
    }
    return false;
}

char delimiter_named(const std::string& name) {
    if (name.empty()) return 0;
    if (name == "tab") return '\t';
    if (name == "space") return ' ';
    return name[0];
}

Result<ImportedPoints> read_import_source(const ImportSource& source) {
    return is_text_source(source.path) ? read_text_source(source) : read_audio_source(source);
}

Status check_imported_points(const ImportSource& source, const ImportedPoints& points,
                             const std::string& remedy) {
    const PointCheck check = check_points(points.times, points.values);
    // Points are numbered from 1, with 0 for none, so this may be called only after a test for
    // more than 0: point 1 is element 0.
    auto index = [](int point) { return static_cast<std::size_t>(point - 1); };
    // These come before the order, since a NaN compares false with everything and cannot be placed
    // in a sequence.
    if (check.first_not_finite > 0 || check.first_overflowing > 0) {
        const int at =
            check.first_not_finite > 0 ? check.first_not_finite : check.first_overflowing;
        return Failure{origin(source, points, index(at)) +
                       value_text(check, points.times, points.values) + remedy};
    }
    if (check.unordered > 0) {
        return Failure{origin(source, points, index(check.first_unordered)) +
                       unordered_text(check, points.times) + remedy};
    }
    return {};
}

// Thins in place: `kept` is never ahead of `i`, so no point is overwritten before it is read. With
// 7 points and every = 3, elements 0, 3 and 6 move to 0, 1 and 2, and the rest is cut off.
void keep_every(ImportedPoints& points, int every) {
    if (every <= 1) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.times.size(); i += static_cast<std::size_t>(every)) {
        points.times[kept] = points.times[i];
        points.values[kept] = points.values[i];
        if (!points.lines.empty()) points.lines[kept] = points.lines[i];
        ++kept;
    }
    points.times.resize(kept);
    points.values.resize(kept);
    if (!points.lines.empty()) points.lines.resize(kept);
}

Result<std::vector<ImportSource>> channel_sources(const ImportSource& source) {
    std::vector<ImportSource> channels;
    if (!is_text_source(source.path)) {
        AudioOptions first = source.audio;
        // This read serves only to learn how many channels there are; its samples are dropped.
        first.channel = 1;
        first.mix = false;
        const Result<AudioData> data = read_audio(source.path, first);
        if (!data) return Failure{data.error()};
        channels.reserve(static_cast<std::size_t>(data->channels));
        for (int c = 1; c <= data->channels; ++c) {
            channels.push_back(source);
            channels.back().audio.channel = c;
            channels.back().name = "channel " + std::to_string(c);
        }
        return channels;
    }
    const Result<std::string> text = file_text(source.path);
    if (!text) return Failure{text.error()};
    const DelimitedColumns columns =
        delimited_columns(*text, source.text.delimiter, source.text.decimal_comma);
    // With a sample rate there is no time column, and 0 then matches nothing in the loop below,
    // which counts from 1.
    const bool timed = !(source.text.sample_rate > 0.0);
    // The time column's number from 1: 1 by default, by number, or by the header's name.
    std::size_t time_column = timed ? 1 : 0;
    const std::string& wanted = source.text.time_column;
    if (timed && !wanted.empty()) {
        // A header's name wins over a number: a column headed "3" is found here before the third
        // column is considered.
        const auto named = std::find(columns.names.begin(), columns.names.end(), wanted);
        time_column = named != columns.names.end()
                          ? static_cast<std::size_t>(named - columns.names.begin()) + 1
                          : static_cast<std::size_t>(std::strtoul(wanted.c_str(), nullptr, 10));
    }
    for (std::size_t c = 1; c <= columns.count; ++c) {
        if (c == time_column) continue;
        channels.push_back(source);
        // The number tells columns apart even where two headers share a name. For a header "t,x,y"
        // and the default time column, the sources take columns 2 and 3 and are named x and y.
        channels.back().text.value_column = std::to_string(c);
        channels.back().name = c <= columns.names.size() && !columns.names[c - 1].empty()
                                   ? columns.names[c - 1]
                                   : "column " + std::to_string(c);
    }
    if (channels.empty()) return Failure{source.path + ": no column of values besides the times"};
    return channels;
}

}  // namespace wavetrak
