// Fuzzes the modes.csv reader, which the plot's mode shapes and a user's scripts trust: any
// bytes give modes or a message, never a crash; what is read, written again, reads back to the
// same text, and every mode with a shape has one entry per channel.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "formats/modes_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const wavetrak::Result<wavetrak::SharedModes> read = wavetrak::read_modes_csv(in, "fuzz");
    if (!read) {
        if (read.error().empty()) std::abort();
        return 0;
    }
    const wavetrak::SharedModes& modes = *read;
    if (modes.names.size() != modes.channels.size()) std::abort();
    for (const wavetrak::SharedMode& m : modes.modes) {
        if (!m.shape.empty() && m.shape.size() != modes.channels.size()) std::abort();
    }
    const std::string written = wavetrak::modes_csv_text(modes);
    std::istringstream again(written);
    const wavetrak::Result<wavetrak::SharedModes> reread =
        wavetrak::read_modes_csv(again, "written");
    if (!reread) std::abort();
    if (wavetrak::modes_csv_text(*reread) != written) std::abort();
    return 0;
}
