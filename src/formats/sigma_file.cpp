/*
 * Turns a list of standard deviations into the text of sigma.in and back. Reading goes in two
 * layers: read_sigma_values checks the lines one at a time, and read_sigma_file_of adds the check
 * of their count against the points of b.in. An absent file comes back as an empty list rather
 * than a failure, so callers must take empty as "no weights given".
 */
#include "formats/sigma_file.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include "formats/replacing_file.h"

namespace wavetrak {
namespace {

// The carriage return counts as blank because getline removes only the newline, which would leave
// one at the end of lines written with CR LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The one number of a line (blanks around it allowed); false where the line holds anything else.
bool number_of_line(const std::string& line, double& value) {
    std::size_t first = 0, last = line.size();
    while (first < last && is_blank(line[first])) ++first;
    while (last > first && is_blank(line[last - 1])) --last;
    if (first == last) return false;
    const char* begin = line.data() + first;
    const char* end = line.data() + last;
    // from_chars takes no leading plus sign, so it is stepped over here.
    if (*begin == '+') ++begin;
    auto [stop, status] = std::from_chars(begin, end, value);
    // Stopping short of the end means something follows the number: "0.5 0.6" stops after 0.5 and
    // is refused. A number too large for a double fails by its status.
    return status == std::errc() && stop == end;
}

}  // namespace

Status write_sigma_file(const std::filesystem::path& path, std::span<const double> sigmas) {
    std::string text;
    // A positive double takes at most 23 characters in shortest form (17 digits, a point, e-308),
    // and the newline makes 24.
    text.reserve(sigmas.size() * 24);
    char buffer[32];
    for (double sigma : sigmas) {
        auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, sigma);
        text.append(buffer, status == std::errc() ? end : buffer);
        text += '\n';
    }
    return replace_file_with(path, text);
}

Result<std::vector<double>> read_sigma_values(const std::filesystem::path& dir) {
    std::vector<double> sigmas;
    const std::filesystem::path path = dir / sigma_file_name;
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return sigmas;
    std::ifstream in(path);
    if (!in) return Failure{path.string() + ": cannot be read"};
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        double sigma = 0.0;
        if (!number_of_line(line, sigma)) {
            return Failure{
                path.string() + ": line " + std::to_string(number) +
                ": not one number; give each point's standard deviation on a line of its own"};
        }
        // from_chars also accepts "inf" and "nan", so those reach this test and are refused here,
        // as zero and negative numbers are.
        if (!usable_sigma(sigma)) {
            return Failure{path.string() + ": line " + std::to_string(number) + ": " + line +
                           " is not a standard deviation: each must be a positive number"};
        }
        sigmas.push_back(sigma);
    }
    // getline ends the loop on a read error as it does at the end of the file; without this test a
    // partial list would pass for the whole.
    if (in.bad()) return Failure{path.string() + ": cannot be read"};
    return sigmas;
}

Result<std::vector<double>> read_sigma_file_of(const std::filesystem::path& dir,
                                               std::size_t n_points) {
    Result<std::vector<double>> sigmas = read_sigma_values(dir);
    if (!sigmas) return sigmas;
    const std::filesystem::path path = dir / sigma_file_name;
    std::error_code missing;
    // An empty list may mean no file or a file without lines, so existence is asked again: an
    // empty sigma.in beside 3 points fails, a missing one does not.
    if (std::filesystem::exists(path, missing) && sigmas->size() != n_points) {
        return Failure{path.string() + " holds " + std::to_string(sigmas->size()) +
                       " standard deviations for the " + std::to_string(n_points) +
                       " points of b.in: one is needed for each point; import the record again "
                       "with --sigma, or remove sigma.in to weigh the points alike"};
    }
    return sigmas;
}

}  // namespace wavetrak
