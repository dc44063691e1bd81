/*
 * Writes the header and rows of track.csv and reads the table back. The header and row writers
 * must be given the same TrackColumns, and a row's channel fields come from extras.others, which
 * must hold one entry fewer than columns.channels for the fields to line up with the names. The
 * reader takes the leading columns by position and looks up optional ones by name; columns it does
 * not look up count only towards the number of fields.
 */
#include "formats/track_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "formats/refined_csv.h"

namespace wavetrak {
namespace {

void append_number(std::string& row, double x) {
    row += ',';
    // The comma is already written, so not-a-number leaves an empty field and the later columns
    // keep their places.
    if (std::isnan(x)) return;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", x);
    row += text;
}

// A field as track_csv_row writes a number: empty for not-a-number.
bool read_field(const std::string& field, double& value) {
    if (field.empty()) {
        value = std::nan("");
        return true;
    }
    // The whole field must be the number: "1.5x" stops before the x and is refused.
    const char* end = field.data() + field.size();
    auto [stop, status] = std::from_chars(field.data(), end, value);
    return status == std::errc() && stop == end;
}

}  // namespace

std::string track_csv_header(const TrackColumns& columns) {
    std::string header = std::string(track_csv_columns) +
                         (columns.decay ? track_csv_decay_columns : "") +
                         (columns.sweep ? track_csv_sweep_columns : "") +
                         (columns.shaft ? track_csv_shaft_columns : "");
    // The first channel has the unnumbered columns, so numbering starts at 2: 3 channels add the
    // names for 2 and 3, and 1 channel adds none.
    for (std::size_t c = 2; c <= columns.channels; ++c) {
        char names[96];
        std::snprintf(names, sizeof names, ",amp_%zu,amp_%zu_sd,phase_%zu,phase_%zu_sd", c, c, c,
                      c);
        header += names;
    }
    if (columns.channels > 1) header += ",mac";
    return header + ",adequacy,notes";
}

std::string track_csv_row(double t_start, double t_end, double t_mid, std::size_t component,
                          const RefinedComponent& c, const TrackColumns& columns,
                          const std::string& skipped, const TrackRowExtras& extras) {
    char lead[96];
    std::snprintf(lead, sizeof lead, "%.17g,%.17g,%.17g,%zu", t_start, t_end, t_mid, component);
    std::string row = lead;
    const double nan = std::nan("");
    // A component left out of the fit has its fitted numbers emptied just as a skipped window
    // does; the fields themselves are still written, so the row stays as long as the header.
    const bool fitted = skipped.empty() && c.in_fit;
    for (double x : {c.freq_hz, c.freq_hz_sd, c.amp, c.amp_sd, c.phase, c.phase_sd, c.snr, c.fap})
        append_number(row, fitted ? x : nan);
    if (columns.decay) {
        append_number(row, fitted ? c.decay : nan);
        append_number(row, fitted ? c.decay_sd : nan);
    }
    if (columns.sweep) {
        // The four turns match the four names in track_csv_sweep_columns; rates the caller did not
        // give become empty fields.
        for (std::size_t j = 0; j < 4; ++j)
            append_number(row, fitted && j < extras.rates.size() ? extras.rates[j] : nan);
    }
    if (columns.shaft) {
        // The tachometer's speed stands whether or not the window fitted the line.
        append_number(row, extras.shaft);
        append_number(row, extras.shaft_sd);
    }
    for (const RefinedComponent& o : extras.others) {
        for (double x : {o.amp, o.amp_sd, o.phase, o.phase_sd})
            append_number(row, fitted ? x : nan);
    }
    // Stands in for the header's test of channels > 1, so mac is written exactly when other
    // channels' fields precede it.
    if (!extras.others.empty()) append_number(row, fitted ? extras.mac : nan);
    append_number(row, fitted ? c.adequacy : nan);
    row += ',';
    row += csv_field(skipped.empty() ? joined_notes(c) : skipped);
    row += '\n';
    return row;
}

Result<TrackTable> read_track_csv(std::istream& in, const std::string& name) {
    TrackTable table;
    std::string line;
    // rfind with position 0 can match only at the start of the line, which makes this a test of
    // the prefix.
    if (!std::getline(in, table.heading) || table.heading.rfind("# b_wavetrak-track", 0) != 0)
        return Failure{name + ": not a track.csv (its first line is not a track's)"};
    const std::vector<std::string> header =
        std::getline(in, line) ? csv_fields(line) : std::vector<std::string>{};
    const std::vector<std::string> first = csv_fields(track_csv_columns);
    // The size is tested first so that the comparison cannot run past the header's end; at least
    // one column must follow the fixed ones.
    if (header.size() < first.size() + 1 || !std::equal(first.begin(), first.end(), header.begin()))
        return Failure{name + ":2: not a track.csv header"};
    auto column = [&header](const char* wanted) {
        const auto at = std::find(header.begin(), header.end(), wanted);
        return at == header.end() ? -1 : static_cast<int>(at - header.begin());
    };
    const int decay = column("decay"), decay_sd = column("decay_sd"), notes = column("notes");
    const int freq_rate = column("freq_rate"), adequacy = column("adequacy");
    const int shaft = column("shaft");
    // True when just one of the two is absent. Rows are read on the strength of decay alone, so a
    // missing decay_sd would otherwise be used as index -1.
    if ((decay < 0) != (decay_sd < 0))
        return Failure{name + ":2: not a track.csv header (decay and decay_sd go together)"};
    for (int line_number = 3; std::getline(in, line); ++line_number) {
        const std::vector<std::string> f = csv_fields(line);
        auto refuse = [&](const std::string& what) {
            std::string error = name;
            error.append(":").append(std::to_string(line_number)).append(": ").append(what);
            return Failure{error};
        };
        // The column indices come from the header, so equal counts keep them within this row's
        // fields.
        if (f.size() != header.size())
            return refuse(std::to_string(f.size()) + " fields where the header names " +
                          std::to_string(header.size()));
        TrackRow row;
        RefinedComponent& c = row.fit;
        double component = 0.0;
        // The order must follow track_csv_columns, since field j goes to target j. The component
        // number is read as a double like the rest and turned into a count only once checked.
        double* const targets[] = {&row.t_start, &row.t_end,    &row.t_mid, &component,
                                   &c.freq_hz,   &c.freq_hz_sd, &c.amp,     &c.amp_sd,
                                   &c.phase,     &c.phase_sd,   &c.snr,     &c.fap};
        bool read = true;
        for (std::size_t j = 0; j < first.size(); ++j) read = read && read_field(f[j], *targets[j]);
        if (decay >= 0)
            read = read && read_field(f[decay], c.decay) && read_field(f[decay_sd], c.decay_sd);
        if (freq_rate >= 0) read = read && read_field(f[freq_rate], row.freq_rate);
        if (adequacy >= 0) read = read && read_field(f[adequacy], c.adequacy);
        if (shaft >= 0) {
            // shaft_sd is taken as the field just after shaft, not found by name; a header that
            // ends at shaft has its rows refused.
            read = read && read_field(f[shaft], row.shaft) &&
                   static_cast<std::size_t>(shaft) + 1 < f.size() &&
                   read_field(f[static_cast<std::size_t>(shaft) + 1], row.shaft_sd);
        }
        // A whole number from 1 that a count can hold (beyond 2^53 a double holds no gaps).
        if (!read || !(component >= 1.0 && component <= 0x1p53) ||
            component != std::floor(component))
            return refuse("cannot be read: " + line);
        row.component = static_cast<std::size_t>(component);
        // The file has no column for in_fit, so it is recovered from the frequency, which is
        // written empty for a component that was not fitted.
        c.in_fit = !std::isnan(c.freq_hz);
        if (notes >= 0) c.notes = split_notes(f[notes]);
        table.rows.push_back(std::move(row));
    }
    return table;
}

}  // namespace wavetrak
