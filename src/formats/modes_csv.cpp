/*
 * Writes a set of modes as CSV and reads it back under strict checks. The table has one row per
 * mode and channel, so a mode's shared values are repeated on each of its rows; the reader takes
 * them from the first and demands the same text on the others. The writer, Column and
 * modes_csv_header must agree on the order of fields, or files would be refused or misread.
 * Reading builds the modes and the channel list row by row, and so relies on the writer's row
 * order. The mode-by-mode matrix goes to a table of its own, which is not read back here.
 */
#include "formats/modes_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "formats/refined_csv.h"
#include "formats/replacing_file.h"

namespace wavetrak {
namespace {

// A number to 17 significant digits, or an empty field where it is not one.
std::string number(double value) {
    // An empty field becomes NaN again in read_optional, and 17 digits are enough to give back the
    // same double. The longest such text, like -1.7976931348623157e+308, has 24 characters and
    // fits the buffer.
    if (std::isnan(value)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

std::string modes_csv_text(const SharedModes& modes) {
    std::string text = std::string(modes_csv_header) + "\n";
    for (std::size_t k = 0; k < modes.modes.size(); ++k) {
        const SharedMode& m = modes.modes[k];
        // Ten fields in one string, columns 3 to 12 counted from 0. Building it once per mode
        // keeps them alike to the byte on all its rows, as read_modes_csv requires.
        const std::string shared = number(m.freq_hz) + "," + number(m.freq_hz_sd) + "," +
                                   number(m.decay) + "," + number(m.decay_sd) + "," +
                                   number(m.zeta) + "," + number(m.zeta_sd) + "," + number(m.q) +
                                   "," + number(m.q_sd) + "," + number(m.fap) + "," +
                                   (m.significant ? "yes" : "no");
        // A mode with an empty shape writes no row but still uses up its number, so the numbers in
        // the file can have gaps, which the reader accepts.
        for (std::size_t c = 0; c < m.shape.size(); ++c) {
            const ShapeEntry& s = m.shape[c];
            // Both branches must fill two columns: the comma after "undetermined" leaves phase_sd
            // empty.
            const std::string phase =
                s.phase_determined ? number(s.phase) + "," + number(s.phase_sd) : "undetermined,";
            // Where names is shorter than channels, the channel's own entry stands in for the
            // missing name.
            const std::string& name = c < modes.names.size() ? modes.names[c] : modes.channels[c];
            // These 17 strings make 27 columns, since `shared` holds ten and `phase` two. The
            // order is that of Column. New columns belong at the end, because the reader takes a
            // shorter header as the beginning of the full one.
            const std::string fields[] = {std::to_string(k + 1),
                                          std::to_string(c + 1),
                                          csv_field(modes.channels[c]),
                                          shared,
                                          number(s.amp),
                                          number(s.amp_sd),
                                          number(s.ratio),
                                          number(s.ratio_sd),
                                          phase,
                                          number(s.fap),
                                          s.significant ? "yes" : "no",
                                          number(modes.epoch),
                                          csv_field(joined_notes(m.notes)),
                                          number(m.freq_natural_hz),
                                          number(m.freq_natural_hz_sd),
                                          csv_field(name),
                                          number(s.adequacy)};
            // Each field is followed by a comma, and the last comma of the row then becomes its
            // line end.
            for (const std::string& field : fields) text.append(field).append(",");
            text.back() = '\n';
        }
    }
    return text;
}

Status write_modes_csv(const std::filesystem::path& path, const SharedModes& modes) {
    return replace_file_with(path, modes_csv_text(modes));
}

namespace {

// A field as the writer writes a number: empty for not-a-number, else a whole double.
bool read_optional(const std::string& field, double& value) {
    if (field.empty()) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // The whole field must be used up, so "1.5x" is refused, as are a leading blank or plus sign
    // and a number out of a double's range.
    const char* end = field.data() + field.size();
    auto [stop, status] = std::from_chars(field.data(), end, value);
    return status == std::errc() && stop == end;
}

bool read_yes_no(const std::string& field, bool& value) {
    value = field == "yes";
    return field == "yes" || field == "no";
}

// The columns of a modes.csv row by their place in the header.
enum Column : std::size_t {
    mode_column,
    channel_column,
    folder_column,
    freq_column,
    // The jump leaves columns 4 to 11 unnamed; read_mode reaches them as freq_column + i. The
    // names after this one count on from 12, up to 26 for adequacy_column.
    significant_column = 12,
    amp_column,
    amp_sd_column,
    ratio_column,
    ratio_sd_column,
    phase_column,
    phase_sd_column,
    channel_fap_column,
    channel_significant_column,
    epoch_column,
    note_column,
    natural_column,
    natural_sd_column,
    name_column,
    adequacy_column,
};

// A whole number from 1, as the writer numbers modes and channels.
bool read_count(const std::string& field, std::size_t& value) {
    const char* end = field.data() + field.size();
    auto [stop, status] = std::from_chars(field.data(), end, value);
    // Refusing a leading 0 rules out both "0" and "01", so callers can subtract 1 from the value
    // without wrapping round. A number too large for size_t fails through the status.
    return !field.empty() && field[0] != '0' && status == std::errc() && stop == end;
}

// One row's channel entry of its mode; false with `what` where a field cannot be read.
bool read_shape(const std::vector<std::string>& f, ShapeEntry& e, std::string& what) {
    bool read = read_optional(f[amp_column], e.amp) && read_optional(f[amp_sd_column], e.amp_sd) &&
                read_optional(f[ratio_column], e.ratio) &&
                read_optional(f[ratio_sd_column], e.ratio_sd) &&
                read_optional(f[channel_fap_column], e.fap) &&
                read_optional(f[adequacy_column], e.adequacy) &&
                read_yes_no(f[channel_significant_column], e.significant);
    // Only the exact word marks an undetermined phase. An empty field counts as determined with
    // the value NaN, which is how the writer puts such a phase.
    e.phase_determined = f[phase_column] != "undetermined";
    if (e.phase_determined) {
        read = read && read_optional(f[phase_column], e.phase) &&
               read_optional(f[phase_sd_column], e.phase_sd);
    } else {
        // The phase is set to 0 rather than NaN, and phase_sd must be empty, as the writer leaves
        // it.
        e.phase = e.phase_sd = 0.0;
        read = read && f[phase_sd_column].empty();
    }
    if (!read) what = "a number, yes or no, or a phase cannot be read";
    return read;
}

// A mode's shared values from its first row; false with `what` where one cannot be read.
bool read_mode(const std::vector<std::string>& f, SharedMode& m, std::string& what) {
    // The order here is the order of the columns: entry i is read from freq_column + i, so freq_hz
    // comes from column 3 and fap from column 11.
    double* shared[] = {&m.freq_hz, &m.freq_hz_sd, &m.decay, &m.decay_sd, &m.zeta,
                        &m.zeta_sd, &m.q,          &m.q_sd,  &m.fap};
    bool read = true;
    for (std::size_t i = 0; i < std::size(shared); ++i)
        read = read && read_optional(f[freq_column + i], *shared[i]);
    read = read && read_yes_no(f[significant_column], m.significant) &&
           read_optional(f[natural_column], m.freq_natural_hz) &&
           read_optional(f[natural_sd_column], m.freq_natural_hz_sd);
    m.notes = split_notes(f[note_column]);
    if (!read) what = "a mode's number or yes or no cannot be read";
    return read;
}

// The fields of a row that must be alike on all rows of its mode.
std::string shared_fields(const std::vector<std::string>& f) {
    // The fields are compared as text, not as numbers, so "0.5" and "0.50" count as different. The
    // epoch is left out because it must agree over the whole file and is checked apart.
    std::string text;
    for (std::size_t i = freq_column; i <= significant_column; ++i) text += f[i] + ",";
    return text + f[note_column] + "," + f[natural_column] + "," + f[natural_sd_column];
}

}  // namespace

Result<SharedModes> read_modes_csv(std::istream& in, const std::string& name) {
    SharedModes modes;
    std::string line;
    const std::vector<std::string> header =
        std::getline(in, line) ? csv_fields(line) : std::vector<std::string>{};
    const std::vector<std::string> full = csv_fields(modes_csv_header);
    // An earlier version's header ends at the note, a later one's at the name.
    const std::size_t columns = header.size() == full.size()       ? full.size()
                                : header.size() == adequacy_column ? adequacy_column
                                                                   : note_column + 1;
    // The lengths accepted are 27, 26 and 23. Any other, an empty file's included, falls to 23
    // above and fails the size test, which also keeps std::equal from running past the end of
    // `full`.
    if (header.size() != columns || !std::equal(header.begin(), header.end(), full.begin()))
        return Failure{name + ": not a modes.csv (its first line is not the header)"};
    // Every row is read first: a mode's number may not exceed the rows there are, so no number
    // makes the table of modes outgrow the file.
    std::vector<std::string> rows;
    while (std::getline(in, line)) rows.push_back(std::move(line));
    std::string shared;  // the current mode's shared fields, as its first row gives them
    std::size_t last_channel = 0;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const int line_number = static_cast<int>(row) + 2;
        std::vector<std::string> f = csv_fields(rows[row]);
        auto refuse = [&](const std::string& what) {
            std::string error = name;
            error.append(":").append(std::to_string(line_number)).append(": ").append(what);
            return Failure{error};
        };
        if (f.size() != columns)
            return refuse(std::to_string(f.size()) + " fields where the header names " +
                          std::to_string(columns));
        // Padding a short row lets all later code use any Column. The missing numbers are then
        // empty and read as NaN, while a missing name is taken from the folder column.
        f.resize(full.size());
        if (columns <= name_column) f[name_column] = f[folder_column];
        std::size_t k = 0, c = 0;
        if (!read_count(f[mode_column], k) || !read_count(f[channel_column], c))
            return refuse("the mode and the channel are numbered from 1");
        std::string what;
        const bool new_mode = k > modes.modes.size();
        if (new_mode) {
            // Checked before the resize: mode 1000000 in a file of 3 rows is refused without
            // making room for it.
            if (k > rows.size())
                return refuse("mode " + f[mode_column] + " in a file of " +
                              std::to_string(rows.size()) + " rows");
            if (c != 1) return refuse("a mode's first row is not of channel 1");
            // Numbers passed over become modes with an empty shape: mode 3 straight after mode 1
            // leaves such an entry for mode 2.
            modes.modes.resize(k);
            if (!read_mode(f, modes.modes.back(), what)) return refuse(what);
            shared = shared_fields(f);
        } else if (k != modes.modes.size() || c != last_channel + 1) {
            // A row that opens no new mode must belong to the latest one and carry the next
            // channel. After mode 2, channel 1, only mode 2, channel 2 passes here; a return to
            // mode 1 or a repeated channel is refused.
            return refuse("the rows are not in the order of the modes and their channels");
        } else if (shared_fields(f) != shared) {
            return refuse("mode " + f[mode_column] +
                          "'s shared values differ from its first row's");
        }
        last_channel = c;
        double epoch = 0.0;
        if (!read_optional(f[epoch_column], epoch)) return refuse("the epoch cannot be read");
        // The channel list is empty only until the first row has been taken, so that row sets the
        // epoch for the file.
        if (modes.channels.empty() && c == 1) modes.epoch = epoch;
        // NaN is unequal even to itself, so two empty epochs need the second test to count as the
        // same.
        if (epoch != modes.epoch && !(std::isnan(epoch) && std::isnan(modes.epoch)))
            return refuse("the epoch differs from the first row's");
        // The first mode that has rows sets the channel list, one entry per row; it need not be
        // mode 1, since earlier modes may be empty. Once a later mode begins, an earlier shape is
        // filled, all_of fails, and each row is compared with the list instead. A channel beyond
        // the list is refused there too.
        if (modes.modes.size() == k && modes.channels.size() < c &&
            std::all_of(modes.modes.begin(), modes.modes.end() - 1,
                        [](const SharedMode& m) { return m.shape.empty(); })) {
            modes.channels.push_back(f[folder_column]);
            modes.names.push_back(f[name_column]);
        } else if (c > modes.channels.size() || modes.channels[c - 1] != f[folder_column] ||
                   modes.names[c - 1] != f[name_column]) {
            return refuse("channel " + f[channel_column] +
                          "'s folder or name differs from the first mode's");
        }
        ShapeEntry e;
        if (!read_shape(f, e, what)) return refuse(what);
        modes.modes.back().shape.push_back(e);
    }
    // Catches a mode that stops early, which no single row shows: with 3 channels, a mode of 2
    // rows fails here. Modes without rows are let through.
    for (const SharedMode& m : modes.modes) {
        if (!m.shape.empty() && m.shape.size() != modes.channels.size()) {
            return Failure{name + ": a mode has " + std::to_string(m.shape.size()) +
                           " channels, the first " + std::to_string(modes.channels.size())};
        }
    }
    return modes;
}

// Needs modes.mac to hold k_count * k_count values, row after row; read_modes_csv does not fill
// it.
Status write_mac_csv(const std::filesystem::path& path, const SharedModes& modes) {
    ReplacingFile out(path);
    std::FILE* file = out.file();
    if (file == nullptr) return out.opened();
    const std::size_t k_count = modes.modes.size();
    std::fputs("mode", file);
    for (std::size_t k = 0; k < k_count; ++k) std::fprintf(file, ",%zu", k + 1);
    std::fputs("\n", file);
    for (std::size_t j = 0; j < k_count; ++j) {
        std::fprintf(file, "%zu", j + 1);
        for (std::size_t k = 0; k < k_count; ++k) {
            // With 3 modes, row j = 1 and column k = 2 take element 1 * 3 + 2 = 5. A NaN leaves
            // its field empty.
            std::fprintf(file, ",%s", number(modes.mac[j * k_count + k]).c_str());
        }
        std::fputs("\n", file);
    }
    return out.commit();
}

}  // namespace wavetrak
