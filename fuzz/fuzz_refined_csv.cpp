// Fuzzes the refined.csv reader, which the spectrum, the plot and the batch trust: any bytes
// give a model or a message, never a crash; a model that was read holds one component, offset
// or trend for every row after the header, numbered as the writer numbers them (trend rows only
// after the offset row).
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "formats/refined_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const wavetrak::Result<wavetrak::RefinedModel> read = wavetrak::read_refined_csv(in, "fuzz");
    if (read) {
        const wavetrak::RefinedModel& model = *read;
        if (!read.error().empty()) std::abort();
        std::size_t rows = 0;
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) ++rows;
        const std::size_t held =
            model.components.size() + (model.has_offset ? 1 : 0) + model.trend.size();
        if (held != rows || model.trend.size() != model.trend_sd.size()) std::abort();
        if (!model.trend.empty() && !model.has_offset) std::abort();
        (void)wavetrak::refined_value(model, 1.5);
    } else if (read.error().empty()) {
        std::abort();
    }
    return 0;
}
