#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/result.h"

namespace wavetrak {

// The extensions by which a file is read as a delimited text (any case), in one line for
// messages and help; any other is read as audio.
inline constexpr const char* text_extensions = ".csv, .tsv, .txt, .dat, .asc, .prn, .log, .in";

// Which columns of a delimited text (CSV, TSV or blank-separated) hold the times and the values.
struct DelimitedOptions {
    // A column by its header's name or by its number from 1; empty for the default: times in
    // column 1 and values in column 2, or, with a sample rate, no time column and values in
    // column 1.
    std::string time_column;
    std::string value_column;
    // ',', ';', '\t' or ' ' (any run of blanks); 0 to tell from the first line: a tab, else a
    // semicolon, else a comma, else blanks.
    char delimiter = 0;
    // Samples per second where the text has no time column: point i (from 0) is at i / rate.
    double sample_rate = 0.0;
    // A field that is not a number (but for a decimal comma, always refused) read as NaN, for
    // the caller to leave out, instead of refused.
    bool unreadable_as_nan = false;
    // Numbers written with a decimal comma ("0,25"): the comma read as the decimal point, a
    // field with a decimal point refused (it may be a thousands separator), and the delimiter
    // never a comma (told from the first line: a tab, else a semicolon, else blanks).
    bool decimal_comma = false;
    // What the user can do about a field that is not a number or a row cut short, and about a
    // decimal comma: appended to those messages after "; " (nothing where empty).
    std::string not_a_number_remedy{};
    std::string decimal_comma_remedy{};
};

struct DelimitedData {
    std::vector<double> times;
    std::vector<double> values;
    std::vector<long> lines;            // the line (from 1) each point was read from
    bool header = false;                // whether the first line named the columns
    std::string time_name, value_name;  // the columns as the header names them, or "column N"
};

// Reads the points of `text` (the contents of `file_name`). Lines that are empty or begin with
// '#' are passed over; the first other line is a header when one of its fields is not a number.
// Fields may be quoted ("..."); blanks around a field are ignored. Every data line must hold a
// number in each column taken (or, with `unreadable_as_nan`, NaN, as for a row cut short). A
// failure says where, in the form "FILE: line L, column C: what is wrong; what to do": a field that
// is not a number, a decimal comma where `decimal_comma` is not set (refused, never guessed), a row
// with fewer columns than the first, a missing column, a column name the header does not hold, no
// time column and no sample rate, or no data at all.
Result<DelimitedData> read_delimited(std::string_view text, const std::string& file_name,
                                     const DelimitedOptions& options);

// The columns of a delimited text, told from its first line that is not empty or a comment: how
// many, and their names where that line is a header (empty otherwise).
struct DelimitedColumns {
    std::size_t count = 0;
    std::vector<std::string> names;
};
DelimitedColumns delimited_columns(std::string_view text, char delimiter,
                                   bool comma_is_decimal = false);

}  // namespace wavetrak
