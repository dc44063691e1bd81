#include "refine/report.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace wavetrak {
namespace {

std::string joined_notes(const RefinedComponent& c) {
    std::string text;
    for (const std::string& note : c.notes) text += (text.empty() ? "" : "; ") + note;
    return text;
}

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

}  // namespace

void print_refinement(std::FILE* out, const RefineResult& result, const RefineOptions& options) {
    std::fprintf(out, "Refined fit of %zu components to %d points (%d parameters%s%s)\n",
                 result.components.size(), result.n_points, result.n_parameters,
                 options.hold_frequencies ? ", frequencies held" : "",
                 options.offset ? "" : ", no offset");
    std::fprintf(out, "  RMS of the search's misfit : %.6g\n", result.rms_before);
    std::fprintf(out, "  RMS after refinement       : %.6g\n", result.rms_after);
    std::fprintf(out, "  iterations                 : %d, %s (%s)\n", result.iterations,
                 result.converged ? "converged" : "NOT CONVERGED", result.stop_reason.c_str());
    if (options.offset) {
        std::fprintf(out, "  offset                     : %.8g +- %.2g\n", result.offset,
                     result.offset_sd);
    }
    std::fprintf(out, "\n    #           amp        +-   freq (Hz)          +-      phase        +-"
                      "       S/N  notes\n");
    for (std::size_t k = 0; k < result.components.size(); ++k) {
        const RefinedComponent& c = result.components[k];
        std::fprintf(out, "%5zu %13.7g %9.2g %11.8g %11.2g %10.6f %9.2g %9.1f  %s\n", k + 1, c.amp,
                     c.amp_sd, c.freq_hz, c.freq_hz_sd, c.phase, c.phase_sd, c.snr,
                     joined_notes(c).c_str());
    }
}

bool write_refined_csv(const std::filesystem::path& path, const RefineResult& result,
                       const RefineOptions& options, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(file, "%s\n", refined_csv_header);
    for (std::size_t k = 0; k < result.components.size(); ++k) {
        const RefinedComponent& c = result.components[k];
        std::fprintf(file, "%zu,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%s\n", k + 1, c.amp,
                     c.amp_sd, c.freq_hz, c.freq_hz_sd, c.phase, c.phase_sd, c.snr,
                     csv_field(joined_notes(c)).c_str());
    }
    if (options.offset) {
        std::fprintf(file, "offset,%.17g,%.17g,,,,,,\n", result.offset, result.offset_sd);
    }
    bool failed = std::ferror(file) != 0;
    failed = std::fclose(file) != 0 || failed;
    if (failed) error = path.string() + ": cannot be written";
    return !failed;
}

bool read_refined_csv(const std::filesystem::path& path, RefineResult& result, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    result = RefineResult{};
    std::string line;
    if (!std::getline(in, line) || line != refined_csv_header) {
        error = path.string() + ": not a refined.csv (its first line is not the header)";
        return false;
    }
    int line_number = 1;
    while (std::getline(in, line)) {
        ++line_number;
        std::istringstream fields(line);
        std::string name, amp, amp_sd, freq, freq_sd, phase;
        std::getline(fields, name, ',');
        std::getline(fields, amp, ',');
        std::getline(fields, amp_sd, ',');
        std::getline(fields, freq, ',');
        std::getline(fields, freq_sd, ',');
        std::getline(fields, phase, ',');
        try {
            if (name == "offset") {
                result.offset = std::stod(amp);
                result.offset_sd = amp_sd.empty() ? 0.0 : std::stod(amp_sd);
            } else {
                RefinedComponent c;
                c.amp = std::stod(amp);
                c.freq_hz = std::stod(freq);
                c.phase = std::stod(phase);
                result.components.push_back(c);
            }
        } catch (const std::exception&) {
            error = path.string() + ":" + std::to_string(line_number) + ": cannot be read: " + line;
            return false;
        }
    }
    return true;
}

}  // namespace wavetrak
