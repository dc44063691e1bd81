// Fuzzes the track.csv reader, which the plot and a user's scripts trust: any bytes give the
// table or a message, never a crash; a table that was read holds one row for every line after
// the header, each of a component numbered from 1.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "formats/track_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const wavetrak::Result<wavetrak::TrackTable> read = wavetrak::read_track_csv(in, "fuzz");
    if (!read) {
        if (read.error().empty()) std::abort();
        return 0;
    }
    std::size_t lines = 0;
    std::istringstream again(text);
    std::string line;
    while (std::getline(again, line)) ++lines;
    if (read->rows.size() + 2 != lines) std::abort();
    for (const wavetrak::TrackRow& row : read->rows) {
        if (row.component < 1) std::abort();
    }
    return 0;
}
