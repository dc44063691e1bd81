#include "formats/modes_csv.h"

#include <cmath>
#include <cstdio>

#include "formats/refined_csv.h"
#include "formats/replacing_file.h"

namespace wavetrak {
namespace {

// A number to 17 significant digits, or an empty field where it is not one.
std::string number(double value) {
    if (std::isnan(value)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string joined(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& note : notes) text += (text.empty() ? "" : "; ") + note;
    return text;
}

}  // namespace

bool write_modes_csv(const std::filesystem::path& path, const SharedModes& modes,
                     std::string& error) {
    ReplacingFile out(path, error);
    std::FILE* file = out.file();
    if (file == nullptr) return false;
    std::fprintf(file, "%s\n", modes_csv_header);
    for (std::size_t k = 0; k < modes.modes.size(); ++k) {
        const SharedMode& m = modes.modes[k];
        const std::string shared = number(m.freq_hz) + "," + number(m.freq_hz_sd) + "," +
                                   number(m.decay) + "," + number(m.decay_sd) + "," +
                                   number(m.zeta) + "," + number(m.zeta_sd) + "," + number(m.q) +
                                   "," + number(m.q_sd) + "," + number(m.fap) + "," +
                                   (m.significant ? "yes" : "no");
        for (std::size_t c = 0; c < m.shape.size(); ++c) {
            const ShapeEntry& s = m.shape[c];
            const std::string phase =
                s.phase_determined ? number(s.phase) + "," + number(s.phase_sd) : "undetermined,";
            std::fprintf(file, "%zu,%zu,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n", k + 1, c + 1,
                         csv_field(modes.channels[c]).c_str(), shared.c_str(),
                         number(s.amp).c_str(), number(s.amp_sd).c_str(), number(s.ratio).c_str(),
                         number(s.ratio_sd).c_str(), phase.c_str(), number(s.fap).c_str(),
                         s.significant ? "yes" : "no",
                         (number(modes.epoch) + "," + csv_field(joined(m.notes))).c_str());
        }
    }
    return out.commit(error);
}

bool write_mac_csv(const std::filesystem::path& path, const SharedModes& modes,
                   std::string& error) {
    ReplacingFile out(path, error);
    std::FILE* file = out.file();
    if (file == nullptr) return false;
    const std::size_t k_count = modes.modes.size();
    std::fputs("mode", file);
    for (std::size_t k = 0; k < k_count; ++k) std::fprintf(file, ",%zu", k + 1);
    std::fputs("\n", file);
    for (std::size_t j = 0; j < k_count; ++j) {
        std::fprintf(file, "%zu", j + 1);
        for (std::size_t k = 0; k < k_count; ++k) {
            std::fprintf(file, ",%s", number(modes.mac[j * k_count + k]).c_str());
        }
        std::fputs("\n", file);
    }
    return out.commit(error);
}

}  // namespace wavetrak
