#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "formats/audio_file.h"
#include "formats/delimited_text.h"
#include "formats/point_check.h"
#include "formats/result.h"

namespace wavetrak {

// Where an imported record comes from and which part of it is taken: an audio file (by any
// extension that is not a text's) or a delimited text.
struct ImportSource {
    std::string path;
    AudioOptions audio;     // channel, mix, start, duration, full scale (start and duration
                            // serve the text too)
    DelimitedOptions text;  // columns, delimiter, sample rate, non-numbers read as NaN
    // Whether a start was asked for: a text's points before it are left out only then, so that
    // a logger's rows before its trigger (negative times) are kept by default.
    bool start_given = false;
    // The channel's name as the source gives it, for a folder of many channels: a column's
    // header name (or "column N"), an audio file's "channel N".
    std::string name;
};

// The points read, with where they came from.
struct ImportedPoints {
    std::vector<double> times, values;
    std::vector<long> lines;  // text: the line each point was read from; audio: empty
    std::string what;         // what was read, for the closing line
};

// Whether `path` names a delimited text by one of `text_extensions`, whatever its case.
bool is_text_source(const std::string& path);

// The delimiter an option names: "tab", "space", or its first character; 0 for none given.
char delimiter_named(const std::string& name);

// Reads the source's points within --start and --duration, or says why not: it cannot be read
// or no point lies in that stretch.
Result<ImportedPoints> read_import_source(const ImportSource& source);

// Whether the points make a record, as the programs check b.in: the failure names the source
// (and the line) and what is wrong, ending with `remedy`.
Status check_imported_points(const ImportSource& source, const ImportedPoints& points,
                             const std::string& remedy);

// One source per channel of `source`: every channel of an audio file, or every column of a
// text but its time column; why not where it cannot be read or holds none.
Result<std::vector<ImportSource>> channel_sources(const ImportSource& source);

// Every `every`-th point from the first.
void keep_every(ImportedPoints& points, int every);

}  // namespace wavetrak
