/*
 * Writes fitted models to CSV, reads them back and ties each file to the data it was made from.
 * The writer puts the model's inputs text on every row. The reader checks the header, then takes
 * each row through csv_fields, misplaced_row and read_number and stops at the first one it cannot
 * accept. read_refined_csv_of and read_proposal_of then compute the fingerprint afresh from the
 * files in the folder and compare it with the text that was read, so the wording of a fingerprint
 * is part of the file format.
 */
#include "formats/refined_csv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include "formats/record.h"
#include "formats/replacing_file.h"
#include "formats/sigma_file.h"

namespace wavetrak {
namespace {

// The file's size and the 64-bit FNV-1a hash of its bytes: copies of a file (to another
// machine and back) keep both, an edit changes them.
std::string file_fingerprint(const std::filesystem::path& path, const std::string& label) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A missing file still gives a text, such as "b.in:-", so its later appearance changes the
    // fingerprint like an edit would.
    if (file == nullptr) return label + ":-";
    std::uint64_t hash = 14695981039346656037ull;
    long long size = 0;
    char buffer[65536];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        for (std::size_t i = 0; i < got; ++i) {
            // The cast keeps bytes from 0x80 up between 128 and 255. As a signed char they would
            // extend to a negative number and flip the high bits of the hash, giving other
            // fingerprints on platforms where char is signed.
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
        }
        size += static_cast<long long>(got);
    }
    std::fclose(file);
    char text[64];
    // The hash is padded to 16 digits, so equal hashes print alike. Size, hash and colons need at
    // most 39 characters with the terminator; the label, whose length is not bounded, is joined
    // outside the buffer.
    std::snprintf(text, sizeof text, ":%lld:%016llx", size, static_cast<unsigned long long>(hash));
    return label + text;
}

std::string file_fingerprint(const std::filesystem::path& path) {
    return file_fingerprint(path, path.filename().string());
}

}  // namespace

std::string inputs_fingerprint(const std::filesystem::path& dir) {
    std::string text = file_fingerprint(dir / "b.in");
    text += ' ';
    text += file_fingerprint(dir / "b.out");
    // The points' weights, where the folder gives them, are inputs too.
    std::error_code missing;
    // Unlike b.in and b.out, an absent sigma file leaves no mark at all. Adding or removing one
    // therefore changes the text, while folders without one keep the two-part form.
    if (std::filesystem::exists(dir / sigma_file_name, missing)) {
        text += ' ';
        text += file_fingerprint(dir / sigma_file_name);
    }
    return text;
}

std::string proposal_fingerprint(const std::filesystem::path& record,
                                 const std::filesystem::path& parameters) {
    // The labels are fixed rather than taken from the paths, because read_proposal_of compares
    // against dir/b.in and dir/wavetrak.in. A record with another name but the same bytes must
    // give the same text.
    std::string text = file_fingerprint(record, "b.in");
    text += ' ';
    text += file_fingerprint(parameters, "wavetrak.in");
    const std::filesystem::path sigmas = record.parent_path() / sigma_file_name;
    std::error_code missing;
    if (std::filesystem::exists(sigmas, missing)) {
        text += ' ';
        text += file_fingerprint(sigmas);
    }
    return text;
}

std::vector<std::string> csv_fields(const std::string& line) {
    // Starting with one field makes an empty line one empty field, and n commas outside quotes
    // make n + 1 fields. For example, 1,"a ""b"", c", gives three: 1, then a "b", c, then an empty
    // one.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                // The pair of quotes stands for one character, so the second is stepped over;
                // otherwise it would be taken as the closing quote.
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::string csv_field(const std::string& text) {
    // Text without a special character goes out bare. Otherwise it is wrapped and its quotes
    // doubled, which csv_fields undoes: a,"b" becomes "a,""b""".
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string joined_notes(const std::vector<std::string>& notes) {
    std::string text;
    // The separator goes in only once there is text before it. split_notes gives the same notes
    // back only if none of them contains "; " itself.
    for (const std::string& note : notes) text.append(text.empty() ? "" : "; ").append(note);
    return text;
}

std::vector<std::string> split_notes(const std::string& text) {
    std::vector<std::string> notes;
    // An empty text gives no notes rather than one empty note. For "a; b" the first pass finds the
    // separator at 1, takes "a" and moves to 3; the second finds none, takes "b" and ends the loop
    // by setting the position to npos.
    for (std::size_t at = 0; !text.empty() && at != std::string::npos;) {
        const std::size_t end = text.find("; ", at);
        // Without a further separator the length is npos minus the start, which substr cuts to
        // what is left of the text.
        notes.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? end : end + 2;
    }
    return notes;
}

std::string joined_notes(const RefinedComponent& c) { return joined_notes(c.notes); }

namespace {

// A component's significance as its notes in the file say it: the first note that begins with
// a reason it is not significant gives the reason.
Significance significance_in(const std::vector<std::string>& notes) {
    // The order matters: the first entry also begins with "not significant", so the shorter text
    // must come after it or model_fails would not be found. These texts must stay in step with the
    // notes that are written, since the file has no column for significance.
    constexpr std::pair<std::string_view, Significance> reasons[] = {
        {"not significant: the model does not hold near it", Significance::model_fails},
        {"not significant", Significance::not_significant},
        {"undetermined", Significance::undetermined},
        {"unrated", Significance::unrated},
        {"not converged", Significance::unrated}};
    for (const std::string& note : notes) {
        for (const auto& [start, why] : reasons) {
            if (note.starts_with(start)) return why;
        }
    }
    return Significance::significant;
}

}  // namespace

Status write_refined_csv(const std::filesystem::path& path, const RefinedModel& model) {
    // Rows go to a temporary file, so returning before commit leaves an earlier refined.csv
    // untouched.
    ReplacingFile out(path);
    std::FILE* file = out.file();
    if (file == nullptr) return out.opened();
    // A harmonic series adds its column, each term's n (empty for the rest); the adequacy
    // comes last (empty where it was not judged, and on the offset's and trend's rows).
    const bool series = std::any_of(model.components.begin(), model.components.end(),
                                    [](const RefinedComponent& c) { return c.harmonic > 0; });
    auto end_row = [&](int harmonic, double adequacy) {
        if (series && harmonic > 0) std::fprintf(file, ",%d", harmonic);
        // A row without a harmonic still needs the comma when the column exists; without it the
        // adequacy would slide into the harmonic column.
        if (series && harmonic == 0) std::fputc(',', file);
        if (std::isnan(adequacy))
            std::fputs(",\n", file);
        else
            std::fprintf(file, ",%.17g\n", adequacy);
    };
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    std::fprintf(file, "%s%s,adequacy\n", refined_csv_header, series ? ",harmonic" : "");
    for (std::size_t k = 0; k < model.components.size(); ++k) {
        const RefinedComponent& c = model.components[k];
        // Numbering from k + 1 is what misplaced_row demands on reading. Seventeen significant
        // digits bring a double back exactly. The inputs text is printed without csv_field, so it
        // must not hold a comma, quote or line break.
        std::fprintf(file, "%zu,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%s,%s,%.17g,%.17g,",
                     k + 1, c.amp, c.amp_sd, c.freq_hz, c.freq_hz_sd, c.phase, c.phase_sd, c.snr,
                     csv_field(joined_notes(c)).c_str(), model.inputs.c_str(), c.noise_factor,
                     model.epoch);
        // The decay alone decides for its group of six columns. The row stands at the decay column
        // here, and either branch ends with a comma, leaving it at the fap column.
        if (std::isnan(c.decay)) {
            std::fputs(",,,,,,", file);
        } else {
            std::fprintf(file, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,", c.decay, c.decay_sd, c.zeta,
                         c.zeta_sd, c.q, c.q_sd);
        }
        // No comma follows the fap, because the next branch and end_row each begin with the comma
        // that closes the field before them.
        if (!std::isnan(c.fap)) std::fprintf(file, "%.17g", c.fap);
        if (std::isnan(c.freq_natural_hz)) {
            std::fputs(",,", file);
        } else {
            std::fprintf(file, ",%.17g,%.17g", c.freq_natural_hz, c.freq_natural_hz_sd);
        }
        end_row(c.harmonic, c.adequacy);
    }
    if (model.has_offset) {
        // The first run of commas passes over the columns from freq_hz to note, the last over
        // those from decay to freq_natural_hz_sd. A new column in refined_csv_header needs a comma
        // here, in the trend rows and in the component rows.
        std::fprintf(file, "offset,%.17g,%.17g,,,,,,,%s,%.17g,%.17g,,,,,,,,,", model.offset,
                     model.offset_sd, model.inputs.c_str(), model.offset_noise_factor, model.epoch);
        end_row(0, none);
        // Trend rows are written only after an offset row, the order misplaced_row insists on, and
        // trend_sd must hold at least as many values as trend.
        for (std::size_t d = 0; d < model.trend.size(); ++d) {
            std::fprintf(file, "trend%zu,%.17g,%.17g,,,,,,,%s,%.17g,%.17g,,,,,,,,,", d + 1,
                         model.trend[d], model.trend_sd[d], model.inputs.c_str(),
                         model.offset_noise_factor, model.epoch);
            end_row(0, none);
        }
    }
    // The results of the single prints are not looked at, since commit asks the stream whether a
    // write failed.
    return out.commit();
}

namespace {

// A whole field as a double, as the writer prints them ("nan" and "inf" included); an empty
// field reads as `empty` where that is allowed.
bool read_number(const std::string& field, double& value) {
    const char* end = field.data() + field.size();
    auto [stop, status] = std::from_chars(field.data(), end, value);
    // Requiring the parse to stop at the end refuses trailing characters, so "1.5x" is not read as
    // 1.5. from_chars does not depend on the locale and takes no leading space or plus sign.
    return !field.empty() && status == std::errc() && stop == end;
}

// What is wrong with a row's id where the rows so far held `components` components, and
// `offset` and `trends` offset and trend rows: empty when it may come here. Components are
// numbered from 1 in order, then one offset row, then trend1, trend2, ... in order.
std::string misplaced_row(const std::string& id, std::size_t components, bool offset,
                          std::size_t trends) {
    // "A where B should come"
    auto instead = [](std::string what, const std::string& expected) {
        return what.append(" where ").append(expected).append(" should come");
    };
    const std::string next_trend = "trend" + std::to_string(trends + 1);
    if (id.empty()) return "a row without a component";
    if (id == "offset") return offset ? "a second offset row" : std::string();
    // This tests the start only, so "trendx" is reported as out of place rather than as an unknown
    // id.
    if (id.rfind("trend", 0) == 0) {
        if (!offset) return std::string(id).append(" before the offset row");
        return id == next_trend ? std::string() : instead(id, next_trend);
    }
    if (id.find_first_not_of("0123456789") != std::string::npos) {
        return std::string("\"").append(id).append(
            "\" is neither a component number, offset nor a trend");
    }
    if (offset) return std::string("component ").append(id).append(" after the offset row");
    const std::string next = std::to_string(components + 1);
    // The comparison is of text, so "03" is refused where "3" is due. After two components, an id
    // of 4 gives "component 4 where 3 should come".
    return id == next ? std::string() : instead("component " + id, next);
}

}  // namespace

Result<RefinedModel> read_refined_csv(std::istream& in, const std::string& name) {
    RefinedModel model;
    std::string line;
    const std::vector<std::string> header =
        std::getline(in, line) ? csv_fields(line) : std::vector<std::string>{};
    // The columns every version wrote, first and in this order; later ones are found by name.
    const std::vector<std::string> first_columns =
        csv_fields("component,amp,amp_sd,freq_hz,freq_hz_sd,phase,phase_sd,snr,note");
    // The size is compared first because std::equal would otherwise run past the end of a short
    // header. An empty stream gives an empty header and is refused here too.
    if (header.size() < first_columns.size() ||
        !std::equal(first_columns.begin(), first_columns.end(), header.begin())) {
        return Failure{name + ": not a refined.csv (its first line is not the header)"};
    }
    // A column the header lacks gives -1, which the field lambda below turns into an empty text,
    // so files without it take the same path as an empty field.
    auto column = [&header](const char* wanted) {
        auto at = std::find(header.begin(), header.end(), wanted);
        return at == header.end() ? -1 : static_cast<int>(at - header.begin());
    };
    const int inputs_column = column("inputs");
    const int epoch_column = column("epoch");
    const int decay_column = column("decay");
    const int fap_column = column("fap");
    const int adequacy_column = column("adequacy");
    int line_number = 1;
    while (std::getline(in, line)) {
        ++line_number;
        std::vector<std::string> fields = csv_fields(line);
        auto refuse = [&](const std::string& what) {
            std::string error = name;
            error.append(":").append(std::to_string(line_number)).append(": ").append(what);
            return Failure{error};
        };
        if (fields.size() > header.size()) return refuse("more fields than the header names");
        // Short rows are filled with empty fields, which makes the fixed indexes up to 8 and the
        // columns found by name valid below. An empty line becomes a row with an empty id, which
        // misplaced_row refuses.
        fields.resize(header.size());
        const std::string wrong =
            misplaced_row(fields[0], model.components.size(), model.has_offset, model.trend.size());
        if (!wrong.empty())
            return refuse(
                std::string(wrong).append("; the file is not as b_wavetrak-refine writes it"));
        auto field = [&fields](int index) { return index < 0 ? std::string() : fields[index]; };
        // An optional number: empty keeps `value` as it is.
        auto optional = [](const std::string& text, double& value) {
            return text.empty() || read_number(text, value);
        };
        if (!field(inputs_column).empty()) model.inputs = field(inputs_column);
        double amp = 0.0, sd = 0.0;
        // The amplitude is required on each row, while epoch and deviation may be empty. An empty
        // deviation stays 0 for the offset and trend but becomes NaN for a component.
        bool read = optional(field(epoch_column), model.epoch) && read_number(fields[1], amp) &&
                    optional(fields[2], sd);
        if (fields[0] == "offset") {
            model.has_offset = true;
            model.offset = amp;
            model.offset_sd = sd;
        } else if (fields[0].rfind("trend", 0) == 0) {
            model.trend.push_back(amp);
            model.trend_sd.push_back(sd);
        } else {
            RefinedComponent c;
            c.amp = amp;
            c.amp_sd = fields[2].empty() ? std::numeric_limits<double>::quiet_NaN() : sd;
            read = read && read_number(fields[3], c.freq_hz) && read_number(fields[5], c.phase) &&
                   optional(field(decay_column), c.decay) && optional(field(fap_column), c.fap) &&
                   optional(field(adequacy_column), c.adequacy);
            c.notes = split_notes(fields[8]);
            c.significance = significance_in(c.notes);
            model.components.push_back(c);
        }
        // The row may already have been added to the model by now, but the model is dropped with
        // this return.
        if (!read) return refuse(std::string("cannot be read: ").append(line));
    }
    return model;
}

Result<RefinedModel> read_refined_csv(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return Failure{path.string() + ": " + std::strerror(errno)};
    return read_refined_csv(in, path.string());
}

Result<RefinedModel> read_refined_csv_of(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "refined.csv";
    Result<RefinedModel> model = read_refined_csv(path);
    // A read failure and a matching model leave by the same return, so the fingerprint is computed
    // only when there is a model to compare.
    if (!model || model->inputs == inputs_fingerprint(dir)) return model;
    return Failure{path.string() + " was not made from the b.in and b.out beside it (" +
                   (model->inputs.empty() ? "it does not say which" : "they changed since") + ")"};
}

Result<std::optional<RefinedModel>> read_proposal_of(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / proposal_csv_name;
    std::error_code missing;
    // No proposal is an answer, not a failure.
    if (!std::filesystem::exists(path, missing)) return std::optional<RefinedModel>{};
    Result<RefinedModel> model = read_refined_csv(path);
    if (!model) return Failure{model.error()};
    // A proposal for other files counts as none, where read_refined_csv_of reports a mismatch as a
    // failure.
    if (model->inputs != proposal_fingerprint(dir / "b.in", dir / "wavetrak.in"))
        return std::optional<RefinedModel>{};
    return std::optional<RefinedModel>{*std::move(model)};
}

}  // namespace wavetrak
