/*
 * Runs the whole search on arrays in memory and returns what a run on files would leave behind:
 * component text, transcript, diagnostics, components and residual. The arrays are first checked
 * against the limits of the file readers, then copied into the same input structure those readers
 * fill. From there the shared run steps do the work in sequence, writing to memory streams in
 * place of files. The texts are copied out before the streams are destroyed at the end of the
 * call.
 */
#include "run/fit_in_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "formats/component_file.h"
#include "formats/parameter_file.h"
#include "run/run_sequence.h"
#include "run/search_input.h"

namespace wavetrak {
namespace {

// A stream that collects what is written into a string.
class TextSink {
public:
    TextSink() : file_(open_memstream(&buffer_, &size_)) {}
    ~TextSink() {
        // Closing comes before freeing, since fclose may still write to the buffer and update its
        // address. The buffer belongs to this object, and free accepts the null left by a failed
        // open.
        if (file_ != nullptr) std::fclose(file_);
        std::free(buffer_);
    }
    // A copy would close the same stream and free the same buffer twice.
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;
    std::FILE* file() const { return file_; }
    std::string text() {
        // The buffer's address and size are current only after a flush or a close, and later
        // writes may move the buffer, so the text is returned as a copy.
        std::fflush(file_);
        return {buffer_, size_};
    }

private:
    // Both must stay declared before file_: members are initialised in this order, and the other
    // way round these defaults would overwrite what open_memstream stored.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Whether the arrays are what the program could read from a file: within its capacities, and
// every number finite (the reader converts digits alone, so it would stop at "nan" or "inf").
Status readable(std::span<const double> times, std::span<const double> values,
                std::span<const Band> bands) {
    // Equal lengths come first because the search for a bad point below compares positions in both
    // arrays against one size.
    if (times.size() != values.size()) {
        return Failure{"times and values differ in length (" + std::to_string(times.size()) +
                       " and " + std::to_string(values.size()) + ")"};
    }
    if (times.size() > static_cast<std::size_t>(max_points)) {
        return Failure{std::to_string(times.size()) + " points: b_wavetrak reads at most " +
                       std::to_string(max_points)};
    }
    if (bands.size() > static_cast<std::size_t>(max_cases)) {
        return Failure{std::to_string(bands.size()) + " bands: b_wavetrak takes at most " +
                       std::to_string(max_cases)};
    }
    auto finite = [](double x) { return std::isfinite(x); };
    const auto bad = std::find_if_not(times.begin(), times.end(), finite) - times.begin();
    const auto bad_value = std::find_if_not(values.begin(), values.end(), finite) - values.begin();
    // Each position equals the array's length when nothing is bad, so the smaller one is the
    // earliest bad point. With a bad time at index 4 and a bad value at index 2, the message names
    // point 3, counted from 1.
    const auto first = std::min(bad, bad_value);
    if (static_cast<std::size_t>(first) < times.size()) {
        return Failure{"point " + std::to_string(first + 1) +
                       " is not a finite number, which b_wavetrak cannot read"};
    }
    const bool bands_finite = std::all_of(bands.begin(), bands.end(), [&](const Band& band) {
        return finite(band.centre) && finite(band.half_width);
    });
    if (!bands_finite)
        return Failure{"a band is not a finite number, which b_wavetrak cannot read"};
    return {};
}

// The search's input as the readers fill it from files holding these numbers, written in the
// fewest digits that read back as the same doubles: the same points, bands and largest centre.
void fill_input(std::span<const double> times, std::span<const double> values,
                std::span<const Band> bands, int trials, SearchInput& input) {
    // The copies go into the slots reserved when the input was constructed, which must hold at
    // least times.size() points; resize then sets how many count.
    std::copy(times.begin(), times.end(), input.points.time_slots().begin());
    std::copy(values.begin(), values.end(), input.points.value_slots().begin());
    input.points.resize(times.size());
    input.parameters.n_trials = trials;
    input.parameters.bands.assign(bands.begin(), bands.end());
    // Starts at 0, so with no bands, or none centred above 0, the largest centre is 0.
    input.parameters.f_max = 0.0;
    for (const Band& band : bands) {
        if (band.centre > input.parameters.f_max) input.parameters.f_max = band.centre;
    }
}

}  // namespace

Result<MemoryFit> fit_in_memory(std::span<const double> times, std::span<const double> values,
                                std::span<const Band> bands, int trials, WorkerPool& pool) {
    if (Status read = readable(times, values, bands); !read) return Failure{read.error()};
    // Room for at least one point, even when the arrays are empty.
    SearchInput input(std::max<std::size_t>(times.size(), 1));
    fill_input(times, values, bands, trials, input);

    TextSink transcript, diagnostics, components;
    RunSettings settings;
    settings.transcript = transcript.file();
    settings.diagnostics = {diagnostics.file(), "b_wavetrak"};
    print_parameter_questions(settings.transcript, input.parameters.n_cases());
    std::fprintf(settings.transcript, "\n number of input file points = %ld",
                 static_cast<long>(times.size()));
    // Has to follow fill_input, whose points it works from, and precede the check and the fit,
    // which take the same input.
    derive_sampling(input, settings.transcript);
    check_sampling(input, settings.diagnostics, "wavetrak.in", nullptr, "b.in");

    write_component_header(components.file());
    SearchState state;
    state.start_time = static_cast<double>(std::time(nullptr));
    std::vector<Component> found;
    found.reserve(bands.size());
    fit_cases(
        input, settings, state,
        [&](const Component& c) {
            // Each component goes both to the text and to the list, so the two hold the same
            // components in the same order.
            write_component(components.file(), c);
            found.push_back(c);
        },
        pool);
    MemoryFit fit;
    fit.components_text = components.text();
    fit.transcript = transcript.text();
    fit.diagnostics = diagnostics.text();
    // The components as the program's synthesis uses them: as b.out keeps them.
    fit.components = stored_components(found);
    // Read after fit_cases, when the input's values stand for what the fitted components leave.
    // They are copied because the input ends with this call.
    const std::span<const double> residual = input.points.values();
    fit.residual.assign(residual.begin(), residual.end());
    return fit;
}

}  // namespace wavetrak
