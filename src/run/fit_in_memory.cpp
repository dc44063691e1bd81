#include "run/fit_in_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/component_file.h"
#include "formats/parameter_file.h"
#include "formats/point_pairs.h"
#include "run/input_files.h"
#include "run/run_sequence.h"
#include "run/run_state.h"

namespace wavetrak {
namespace {

// A stream that collects what is written into a string.
class TextSink {
public:
    TextSink() : file_(open_memstream(&buffer_, &size_)) {}
    ~TextSink() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(buffer_);
    }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;
    std::FILE* file() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return {buffer_, size_};
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// A stream that reads a string.
class TextSource {
public:
    explicit TextSource(std::string text)
        : text_(std::move(text)),
          file_(text_.empty() ? std::tmpfile() : fmemopen(text_.data(), text_.size(), "r")) {}
    ~TextSource() {
        if (file_ != nullptr) std::fclose(file_);
    }
    TextSource(const TextSource&) = delete;
    TextSource& operator=(const TextSource&) = delete;
    std::FILE* file() const { return file_; }

private:
    std::string text_;
    std::FILE* file_;
};

}  // namespace

bool fit_in_memory(std::span<const double> times, std::span<const double> values,
                   std::span<const SearchBand> bands, int trials, WorkerPool& pool, MemoryFit& fit,
                   std::string& error) {
    fit = MemoryFit{};
    if (times.size() != values.size()) {
        error = "times and values differ in length (" + std::to_string(times.size()) + " and " +
                std::to_string(values.size()) + ")";
        return false;
    }
    if (times.size() > static_cast<std::size_t>(max_points)) {
        error = std::to_string(times.size()) + " points: b_wavetrak reads at most " +
                std::to_string(max_points);
        return false;
    }
    if (bands.size() > static_cast<std::size_t>(max_cases)) {
        error = std::to_string(bands.size()) + " bands: b_wavetrak takes at most " +
                std::to_string(max_cases);
        return false;
    }
    RunStatePtr state = make_run_state();
    TextSink transcript, diagnostics, components;
    state->transcript = transcript.file();
    state->diagnostics = diagnostics.file();
    TextSource parameters(parameter_text(trials, bands, true));
    TextSource signal(point_pairs_text(times, values));
    FileSlot parameter_slot{"wavetrak.in", parameters.file()};
    FileSlot signal_slot{"b.in", signal.file()};
    write_component_header(components.file());
    if (!read_inputs(*state, parameter_slot, signal_slot)) {
        error = diagnostics.text();
        return false;
    }
    state->slots[2] = {"b.out", components.file()};
    fit_cases(*state, pool);
    state->slots[2] = {};
    fit.components_text = components.text();
    fit.transcript = transcript.text();
    fit.diagnostics = diagnostics.text();
    std::array<Component, max_components + 1> table{};
    TextSource back(fit.components_text);
    const int count = read_components(back.file(), table);
    fit.components.assign(table.begin() + 1, table.begin() + 1 + std::max(count, 0));
    fit.residual.assign(state->amplitude.begin() + 1,
                        state->amplitude.begin() + 1 + state->n_points);
    return true;
}

}  // namespace wavetrak
