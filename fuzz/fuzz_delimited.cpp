// Fuzzes the delimited-text reader of the importer: any bytes, with columns and a delimiter
// taken from the first bytes, give points or a message naming the file, never a crash; points
// that were read are as many times as values, and at a sample rate evenly spaced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/delimited_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    wavetrak::DelimitedOptions options;
    const char delimiters[] = {0, ',', ';', '\t', ' '};
    options.delimiter = delimiters[data[0] % 5];
    switch (data[1] % 4) {
        case 1:
            options.time_column = "2", options.value_column = "1";
            break;
        case 2:
            options.sample_rate = 100.0;
            break;
        case 3:
            options.time_column = "t", options.value_column = "v";
            break;
        default:
            break;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    const wavetrak::Result<wavetrak::DelimitedData> read =
        wavetrak::read_delimited(text, "fuzz.csv", options);
    if (read) {
        const wavetrak::DelimitedData& points = *read;
        if (points.times.size() != points.values.size() || points.values.empty()) std::abort();
        if (options.sample_rate > 0.0) {
            for (std::size_t i = 0; i < points.times.size(); ++i) {
                if (points.times[i] != static_cast<double>(i) / 100.0) std::abort();
            }
        }
    } else if (read.error().rfind("fuzz.csv: ", 0) != 0) {
        std::abort();
    }
    return 0;
}
