#include "formats/refined_csv.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "formats/component.h"
#include "formats/replacing_file.h"

namespace wavetrak {
namespace {

// A note as one CSV field: quoted where it holds a comma or a quote.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The header before the inputs were recorded.
constexpr const char* header_without_inputs =
    "component,amp,amp_sd,freq_hz,freq_hz_sd,phase,phase_sd,snr,note";

// The file's size and the 64-bit FNV-1a hash of its bytes: copies of a file (to another
// machine and back) keep both, an edit changes them.
std::string file_fingerprint(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return path.filename().string() + ":-";
    std::uint64_t hash = 14695981039346656037ull;
    long long size = 0;
    char buffer[65536];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        for (std::size_t i = 0; i < got; ++i) {
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
        }
        size += static_cast<long long>(got);
    }
    std::fclose(file);
    char text[64];
    std::snprintf(text, sizeof text, ":%lld:%016llx", size, static_cast<unsigned long long>(hash));
    return path.filename().string() + text;
}

}  // namespace

std::string inputs_fingerprint(const std::filesystem::path& dir) {
    return file_fingerprint(dir / "b.in") + " " + file_fingerprint(dir / "b.out");
}

double refined_value(const RefinedModel& model, double t) {
    double v = model.offset;
    for (const RefinedComponent& c : model.components) {
        if (c.amp != 0.0) v += c.amp * std::sin(two_pi * c.freq_hz * t - c.phase);
    }
    return v;
}

std::string joined_notes(const RefinedComponent& c) {
    std::string text;
    for (const std::string& note : c.notes) text += (text.empty() ? "" : "; ") + note;
    return text;
}

bool write_refined_csv(const std::filesystem::path& path, const RefinedModel& model,
                       std::string& error) {
    ReplacingFile out(path, error);
    std::FILE* file = out.file();
    if (file == nullptr) return false;
    std::fprintf(file, "%s\n", refined_csv_header);
    for (std::size_t k = 0; k < model.components.size(); ++k) {
        const RefinedComponent& c = model.components[k];
        std::fprintf(file, "%zu,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%s,%s\n", k + 1, c.amp,
                     c.amp_sd, c.freq_hz, c.freq_hz_sd, c.phase, c.phase_sd, c.snr,
                     csv_field(joined_notes(c)).c_str(), model.inputs.c_str());
    }
    if (model.has_offset) {
        std::fprintf(file, "offset,%.17g,%.17g,,,,,,,%s\n", model.offset, model.offset_sd,
                     model.inputs.c_str());
    }
    return out.commit(error);
}

bool read_refined_csv(std::istream& in, const std::string& name, RefinedModel& model,
                      std::string& error) {
    model = RefinedModel{};
    std::string line;
    if (!std::getline(in, line) || (line != refined_csv_header && line != header_without_inputs)) {
        error = name + ": not a refined.csv (its first line is not the header)";
        return false;
    }
    const bool has_inputs = line == refined_csv_header;
    int line_number = 1;
    while (std::getline(in, line)) {
        ++line_number;
        std::istringstream fields(line);
        std::string component, amp, amp_sd, freq, freq_sd, phase;
        std::getline(fields, component, ',');
        std::getline(fields, amp, ',');
        std::getline(fields, amp_sd, ',');
        std::getline(fields, freq, ',');
        std::getline(fields, freq_sd, ',');
        std::getline(fields, phase, ',');
        // The inputs hold no comma, so they are whatever follows the last one.
        if (has_inputs) model.inputs = line.substr(line.rfind(',') + 1);
        try {
            if (component == "offset") {
                model.has_offset = true;
                model.offset = std::stod(amp);
                model.offset_sd = amp_sd.empty() ? 0.0 : std::stod(amp_sd);
            } else {
                RefinedComponent c;
                c.amp = std::stod(amp);
                c.freq_hz = std::stod(freq);
                c.phase = std::stod(phase);
                model.components.push_back(c);
            }
        } catch (const std::exception&) {
            error = name + ":" + std::to_string(line_number) + ": cannot be read: " + line;
            return false;
        }
    }
    return true;
}

bool read_refined_csv(const std::filesystem::path& path, RefinedModel& model, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    return read_refined_csv(in, path.string(), model, error);
}

bool read_refined_csv_of(const std::filesystem::path& dir, RefinedModel& model, std::string& why) {
    const std::filesystem::path path = dir / "refined.csv";
    if (!read_refined_csv(path, model, why)) return false;
    if (model.inputs == inputs_fingerprint(dir)) return true;
    why = path.string() + " was not made from the b.in and b.out beside it (" +
          (model.inputs.empty() ? "it does not say which" : "they changed since") + ")";
    return false;
}

}  // namespace wavetrak
