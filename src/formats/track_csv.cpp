#include "formats/track_csv.h"

#include <cmath>
#include <cstdio>

#include "formats/refined_csv.h"

namespace wavetrak {
namespace {

void append_number(std::string& row, double x) {
    row += ',';
    if (std::isnan(x)) return;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", x);
    row += text;
}

}  // namespace

std::string track_csv_header(bool decay, std::size_t channels) {
    std::string header = std::string(track_csv_columns) + (decay ? track_csv_decay_columns : "");
    for (std::size_t c = 2; c <= channels; ++c) {
        char names[96];
        std::snprintf(names, sizeof names, ",amp_%zu,amp_%zu_sd,phase_%zu,phase_%zu_sd", c, c, c,
                      c);
        header += names;
    }
    if (channels > 1) header += ",mac";
    return header + ",notes";
}

std::string track_csv_row(double t_start, double t_end, double t_mid, std::size_t component,
                          const RefinedComponent& c, bool decay, const std::string& skipped,
                          std::span<const RefinedComponent> others, double mac) {
    char lead[96];
    std::snprintf(lead, sizeof lead, "%.17g,%.17g,%.17g,%zu", t_start, t_end, t_mid, component);
    std::string row = lead;
    const double nan = std::nan("");
    const bool fitted = skipped.empty() && c.in_fit;
    for (double x : {c.freq_hz, c.freq_hz_sd, c.amp, c.amp_sd, c.phase, c.phase_sd, c.snr, c.fap})
        append_number(row, fitted ? x : nan);
    if (decay) {
        append_number(row, fitted ? c.decay : nan);
        append_number(row, fitted ? c.decay_sd : nan);
    }
    for (const RefinedComponent& o : others) {
        for (double x : {o.amp, o.amp_sd, o.phase, o.phase_sd})
            append_number(row, fitted ? x : nan);
    }
    if (!others.empty()) append_number(row, fitted ? mac : nan);
    row += ',';
    row += csv_field(skipped.empty() ? joined_notes(c) : skipped);
    row += '\n';
    return row;
}

}  // namespace wavetrak
