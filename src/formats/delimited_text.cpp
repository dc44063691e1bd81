/*
 * Parses delimited text into times, values and the line numbers they came from, or reports the
 * columns of its first line. read_delimited walks the text line by line: the first line that is
 * neither blank nor a comment settles the delimiter, the header and the column indices, and the
 * lines after it are read with those choices. Fields are views into the caller's text, converted
 * by read_field, which either gives a number, gives NaN where the options allow it, or builds a
 * message with line and column. The first failure ends the reading.
 */
#include "formats/delimited_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace wavetrak {
namespace {

// Strips blanks, tabs and the carriage return of CRLF files, then one pair of enclosing double
// quotes. Blanks inside the quotes stay.
std::string_view trimmed(std::string_view field) {
    const std::size_t first = field.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const std::size_t last = field.find_last_not_of(" \t\r");
    field = field.substr(first, last - first + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
        field = field.substr(1, field.size() - 2);
    }
    return field;
}

// The fields of one line, split at `delimiter` (' ' for runs of blanks and tabs); a delimiter
// inside double quotes does not split.
std::vector<std::string_view> split(std::string_view line, char delimiter) {
    std::vector<std::string_view> fields;
    if (delimiter == ' ') {
        std::size_t at = 0;
        while (true) {
            // Skipping to the next non-blank makes a run of blanks one separator, so this branch
            // yields no field for leading or trailing blanks.
            at = line.find_first_not_of(" \t\r", at);
            if (at == std::string_view::npos) break;
            std::size_t end = line.find_first_of(" \t\r", at);
            if (end == std::string_view::npos) end = line.size();
            fields.push_back(trimmed(line.substr(at, end - at)));
            at = end;
        }
        return fields;
    }
    std::size_t start = 0;
    bool quoted = false;
    // The index runs one past the end so that the last field is pushed too: "1;2;" gives three
    // fields, the last one empty. The length is tested before line[i] is read.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] == '"') quoted = !quoted;
        if (i == line.size() || (line[i] == delimiter && !quoted)) {
            fields.push_back(trimmed(line.substr(start, i - start)));
            start = i + 1;
        }
    }
    return fields;
}

// The whole field must be consumed, so "12abc" is refused although it starts with a number.
// from_chars ignores the locale, and the decimal point is always a dot.
bool parse_number(std::string_view field, double& value) {
    if (field.empty()) return false;
    // from_chars does not accept a leading plus sign.
    if (field.front() == '+') field.remove_prefix(1);
    auto [end, status] = std::from_chars(field.data(), field.data() + field.size(), value);
    return status == std::errc() && end == field.data() + field.size();
}

// A number as the file writes it: with `comma_is_decimal`, one comma as the decimal point and no
// decimal point at all.
bool parse_written(std::string_view field, bool comma_is_decimal, double& value) {
    if (!comma_is_decimal) return parse_number(field, value);
    // The length limit protects the fixed buffer below; a longer field is treated as no number.
    if (field.find('.') != std::string_view::npos || field.size() > 64) return false;
    char dotted[64];
    std::copy(field.begin(), field.end(), dotted);
    const std::string_view text(dotted, field.size());
    const std::size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
        if (text.find(',', comma + 1) != std::string_view::npos) return false;
        // text is a view of this buffer, so the change shows through it: "1,5" is parsed as 1.5. A
        // second comma was refused above, since it could be a thousands separator.
        dotted[comma] = '.';
    }
    return parse_number(text, value);
}

// A number too large for a double, such as 1e999.
bool out_of_range(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    double value = 0.0;
    auto [end, status] = std::from_chars(field.data(), field.data() + field.size(), value);
    // from_chars reports a range error with the end past the whole number, which tells 1e999 from
    // text that is no number at all.
    return status == std::errc::result_out_of_range && end == field.data() + field.size();
}

// A number written with a decimal comma: digits, one comma, digits (and maybe a sign).
bool decimal_comma(std::string_view field) {
    const std::size_t comma = field.find(',');
    if (comma == std::string_view::npos || field.find(',', comma + 1) != std::string_view::npos)
        return false;
    // Works on a copy, as the field is a view into the caller's text.
    std::string dotted(field);
    dotted[comma] = '.';
    double value = 0.0;
    return parse_number(dotted, value);
}

// A tab, else a semicolon, else a comma, else blanks. Blank-separated numbers with decimal commas
// ("0,5 1,25") are taken as blank-separated, so that the decimal comma is what is reported; with
// `comma_is_decimal` the comma is never the delimiter.
char guess_delimiter(std::string_view line, bool comma_is_decimal) {
    // Tab and semicolon are tried first because they rarely occur within numbers, while a comma
    // may be a decimal sign.
    for (char c : {'\t', ';'}) {
        if (line.find(c) != std::string_view::npos) return c;
    }
    if (comma_is_decimal || line.find(',') == std::string_view::npos) return ' ';
    const std::vector<std::string_view> blank_fields = split(line, ' ');
    double ignored = 0.0;
    // At least two blank-separated fields are required: "0,5 1,25" is split at the blank, but
    // "1,2" is a single field and is split at the comma.
    const bool commas_in_numbers =
        blank_fields.size() >= 2 &&
        std::all_of(blank_fields.begin(), blank_fields.end(), [&](std::string_view f) {
            return parse_number(f, ignored) || decimal_comma(f);
        });
    return commas_in_numbers ? ' ' : ',';
}

std::string where(const std::string& file_name, long line, std::size_t column) {
    return file_name + ": line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": ";
}

std::string header_list(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::string_view name : names) list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

// The column (from 0) that `wanted` names: a number from 1, or a name in the header;
// `otherwise` where it names none.
Result<std::size_t> find_column(const std::string& wanted,
                                const std::vector<std::string_view>& header,
                                const std::string& file_name, std::size_t otherwise) {
    // An empty request takes the default. A request made of digits is a position, even if a header
    // has a column of that name, so "2" gives index 1. Whether the position exists is not checked
    // here; read_field finds that out on each line.
    if (wanted.empty()) return otherwise;
    if (!wanted.empty() && std::all_of(wanted.begin(), wanted.end(), ::isdigit)) {
        const long number = std::strtol(wanted.c_str(), nullptr, 10);
        if (number < 1) return Failure{file_name + ": columns are numbered from 1, not " + wanted};
        return static_cast<std::size_t>(number - 1);
    }
    // The match is exact, including case, and the first of several equal names wins.
    const auto named = std::find(header.begin(), header.end(), wanted);
    if (named == header.end()) {
        return Failure{header.empty() ? file_name +
                                            ": there is no header line to find the "
                                            "column \"" +
                                            wanted + "\" in; give its number from 1"
                                      : file_name + ": line 1 names no column \"" + wanted +
                                            "\"; its columns are: " + header_list(header)};
    }
    return static_cast<std::size_t>(named - header.begin());
}

// Falls back to the position, counted from 1, when there is no header or its name is empty.
std::string column_name(std::size_t column, const std::vector<std::string_view>& header) {
    return column < header.size() && !header[column].empty()
               ? std::string(header[column])
               : "column " + std::to_string(column + 1);
}

std::string with_remedy(const std::string& message, const std::string& remedy) {
    return remedy.empty() ? message : message + "; " + remedy;
}

std::string columns_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " column" : " columns");
}

// How a data line is read: the options, and the first line's columns (a row with fewer is cut
// short; where the first line had no more, the delimiter is more likely wrong).
struct LineReading {
    const DelimitedOptions& options;
    char delimiter;
    std::size_t first_columns;
    long first_line;
};

// One field of a data line as a number, or the message that says why not.
Result<double> read_field(const std::vector<std::string_view>& fields, std::size_t column,
                          const LineReading& reading, const std::string& at) {
    const DelimitedOptions& options = reading.options;
    constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
    if (column >= fields.size()) {
        // The line lacks the wanted column. If the first line had more fields, this row is cut
        // short and may become NaN. If it had no more, the column itself is missing, and that
        // fails even with unreadable_as_nan.
        if (fields.size() < reading.first_columns) {
            if (options.unreadable_as_nan) return not_a_number;
            return Failure{with_remedy(at + "the line has " + columns_text(fields.size()) +
                                           " where line " + std::to_string(reading.first_line) +
                                           " has " + std::to_string(reading.first_columns) +
                                           ": a row cut short",
                                       options.not_a_number_remedy)};
        }
        return Failure{at + "the line has " + columns_text(fields.size()) +
                       "; give the delimiter with --delimiter if the columns are not split as "
                       "they should be"};
    }
    const std::string_view field = fields[column];
    const std::string quoted = at + "\"" + std::string(field) + "\"";
    if (double value = 0.0; parse_written(field, options.decimal_comma, value)) return value;
    // The two notation checks come before the NaN substitution: a wrong decimal sign usually
    // affects the whole file, and turning it into NaN would hide that. With a comma delimiter this
    // hint is not given.
    if (!options.decimal_comma && reading.delimiter != ',' && decimal_comma(field)) {
        return Failure{
            with_remedy(quoted + " has a decimal comma", options.decimal_comma_remedy.empty()
                                                             ? "write the file with decimal points"
                                                             : options.decimal_comma_remedy)};
    }
    if (options.decimal_comma && field.find('.') != std::string_view::npos) {
        return Failure{quoted +
                       " has a decimal point in a file read with decimal commas (it may be a "
                       "thousands separator); mend the file, or read it without decimal commas"};
    }
    // Past the notation checks, whatever still cannot be read, an empty or too large field
    // included, becomes NaN if the caller asked for it.
    if (options.unreadable_as_nan) return not_a_number;
    if (out_of_range(field)) return Failure{quoted + " is too large for a double"};
    return Failure{
        with_remedy(quoted + " is not a number" + (field.empty() ? " (an empty field)" : ""),
                    options.not_a_number_remedy)};
}

}  // namespace

Result<DelimitedData> read_delimited(std::string_view text, const std::string& file_name,
                                     const DelimitedOptions& options) {
    DelimitedData data;
    // Times come from a column unless a positive sample rate is given. Without named columns, a
    // timed file takes time from the first column and values from the second; an untimed one takes
    // values from the first.
    const bool timed = !options.time_column.empty() || !(options.sample_rate > 0.0);
    if (!options.time_column.empty() && options.sample_rate > 0.0)
        return Failure{file_name + ": give either a time column or a sample rate, not both"};
    char delimiter = options.delimiter;
    std::vector<std::string_view> header;
    std::size_t time_column = 0, value_column = timed ? 1 : 0;
    bool columns_known = false;
    long line_number = 0, first_line = 0;
    std::size_t first_columns = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its line break. Setting start to end + 1 then ends the loop, and
        // a final line break adds no empty line.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so that messages give the line
        // number an editor shows.
        ++line_number;
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        // Guessed once, from the first line that counts, and kept for the rest. Both the guess and
        // the split use the raw line: trimming could remove an outer tab that delimits an empty
        // field, or the outer quotes of "a","b".
        if (delimiter == 0) delimiter = guess_delimiter(line, options.decimal_comma);
        const std::vector<std::string_view> fields = split(line, delimiter);
        if (!columns_known) {
            first_columns = fields.size();
            first_line = line_number;
            double ignored = 0.0;
            // One field that is no number in either notation makes the line a header. Decimal
            // commas do not, so "0,5;1,25" stays a data line and read_field can judge its
            // notation.
            data.header = std::any_of(fields.begin(), fields.end(), [&](std::string_view f) {
                return !parse_number(f, ignored) && !decimal_comma(f);
            });
            if (data.header) header = fields;
            // An untimed file passes an empty request, which cannot fail.
            const Result<std::size_t> time_at =
                find_column(timed ? options.time_column : "", header, file_name, time_column);
            const Result<std::size_t> value_at =
                find_column(options.value_column, header, file_name, value_column);
            if (!time_at || !value_at) return Failure{(!time_at ? time_at : value_at).error()};
            time_column = *time_at;
            value_column = *value_at;
            // Only when both columns were left to the defaults does a single column mean a missing
            // sample rate.
            if (timed && options.time_column.empty() && options.value_column.empty() &&
                fields.size() == 1) {
                return Failure{file_name + ": line " + std::to_string(line_number) +
                               " holds one column: give the sample rate with --sample-rate R"};
            }
            data.time_name = timed ? column_name(time_column, header) : "";
            data.value_name = column_name(value_column, header);
            columns_known = true;
            // A header holds no data; without one, this same line goes on to be read as the first
            // row.
            if (data.header) continue;
        }
        const LineReading reading{options, delimiter, first_columns, first_line};
        const Result<double> time =
            timed ? read_field(fields, time_column, reading,
                               where(file_name, line_number, time_column + 1))
                  : Result<double>(static_cast<double>(data.values.size()) / options.sample_rate);
        if (!time) return Failure{time.error()};
        const Result<double> value = read_field(fields, value_column, reading,
                                                where(file_name, line_number, value_column + 1));
        if (!value) return Failure{value.error()};
        // Both fields are read before anything is stored, which keeps the three vectors equal in
        // length.
        data.times.push_back(*time);
        data.values.push_back(*value);
        data.lines.push_back(line_number);
    }
    if (data.values.empty())
        return Failure{file_name + ": no data lines (only a header, comments or nothing)"};
    return data;
}

// Looks only at the first line that is neither blank nor a comment, by the same delimiter and
// header rules as read_delimited. A delimiter of 0 asks for the guess. Text without such a line
// returns the default result.
DelimitedColumns delimited_columns(std::string_view text, char delimiter, bool comma_is_decimal) {
    DelimitedColumns columns;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        if (delimiter == 0) delimiter = guess_delimiter(line, comma_is_decimal);
        const std::vector<std::string_view> fields = split(line, delimiter);
        double ignored = 0.0;
        const bool header = std::any_of(fields.begin(), fields.end(), [&](std::string_view f) {
            return !parse_number(f, ignored) && !decimal_comma(f);
        });
        columns.count = fields.size();
        // Without a header the names stay empty while the count is still set, so a caller can tell
        // the two cases apart.
        if (header) {
            for (std::string_view f : fields) columns.names.emplace_back(f);
        }
        break;
    }
    return columns;
}

}  // namespace wavetrak
