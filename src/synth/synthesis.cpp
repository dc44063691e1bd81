#include "synth/synthesis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "fit/component_file.h"
#include "run/input_files.h"
#include "run/read_diagnostics.h"
#include "synth/record_format.h"

namespace wavetrak {
namespace {

// Points are synthesized and formatted a chunk at a time, in parallel, then written in order.
constexpr int chunk_points = 16384;
constexpr int chunk_parts = 32;
// Fewer points than this are synthesized on the calling thread: sharing would cost more.
constexpr int min_points_to_share = 4096;

}  // namespace

int read_and_echo_components(RunState& state, std::FILE* component_file, const char* file_name) {
    int count = read_components(component_file, state.components);
    for (int q = 1; q <= count; ++q) {
        const Component& c = state.components[q];
        std::fprintf(state.transcript, "\n amp=%10.4f   freq=%10.3f   phase=%10.3f", c.amp,
                     c.omega / state.two_pi, c.phase);
    }
    report_loop_end(state.diagnostics, component_file, file_name, count, max_components, "components");
    return count;
}

int read_reference(RunState& state, std::FILE* reference_file, const char* file_name) {
    return read_point_pairs(reference_file, file_name, state.diagnostics, state.reference_time,
                            state.reference);
}

void synthesize_points(RunState& state, WorkerPool& pool, int n_components, int n_points,
                       std::FILE* error_out, std::FILE* synth_out) {
    // Each piece of a chunk is summed and formatted on the pool into its own stretch of the
    // buffers; the stretches are then written in point order.
    const std::size_t buffer_size =
        static_cast<std::size_t>(std::min(n_points, chunk_points)) * max_record_length;
    std::unique_ptr<char[]> error_buffer(new char[buffer_size]);
    std::unique_ptr<char[]> synth_buffer(new char[buffer_size]);
    char* const error_text = error_buffer.get();
    char* const synth_text = synth_buffer.get();
    std::array<std::size_t, chunk_parts> error_length{};
    std::array<std::size_t, chunk_parts> synth_length{};
    for (int chunk_start = 1; chunk_start <= n_points; chunk_start += chunk_points) {
        int chunk_end = std::min(n_points, chunk_start + chunk_points - 1);
        int chunk_size = chunk_end - chunk_start + 1;
        int part_size = (chunk_size + chunk_parts - 1) / chunk_parts;
        int parts = (chunk_size + part_size - 1) / part_size;
        auto job = [&](int part) {
            int first = chunk_start + part * part_size;
            int last = std::min(chunk_end, first + part_size - 1);
            std::size_t offset = static_cast<std::size_t>(part) * part_size * max_record_length;
            char* error_out = error_text + offset;
            char* synth_out = synth_text + offset;
            for (int k = first; k <= last; ++k) {
                double s = 0.0;
                for (int q = 1; q <= n_components; ++q) {
                    const Component& c = state.components[q];
                    double term = std::sin(c.omega * state.reference_time[k] - c.phase) * c.amp;
                    s = s + term;
                    state.reference[k] = state.reference[k] - term;
                }
                error_out += format_record(error_out, state.reference_time[k], state.reference[k]);
                synth_out += format_record(synth_out, state.reference_time[k], s);
            }
            error_length[part] = static_cast<std::size_t>(error_out - (error_text + offset));
            synth_length[part] = static_cast<std::size_t>(synth_out - (synth_text + offset));
        };
        if (chunk_size < min_points_to_share) {
            for (int part = 0; part < parts; ++part) job(part);
        } else {
            pool.run(parts, job);
        }

        for (int part = 0; part < parts; ++part) {
            std::size_t offset = static_cast<std::size_t>(part) * part_size * max_record_length;
            std::fwrite(error_text + offset, 1, error_length[part], error_out);
        }
        for (int part = 0; part < parts; ++part) {
            std::size_t offset = static_cast<std::size_t>(part) * part_size * max_record_length;
            std::fwrite(synth_text + offset, 1, synth_length[part], synth_out);
        }
    }
}

bool synthesize(RunState& state, const FileSlot& components_in, const FileSlot& reference_in,
                std::FILE* error_out, std::FILE* synth_out, WorkerPool& pool) {
    int n_components = read_and_echo_components(state, components_in.file, components_in.name);
    if (report_read_error(state.diagnostics, components_in.file, components_in.name)) return false;
    int n_points = read_reference(state, reference_in.file, reference_in.name);
    if (report_read_error(state.diagnostics, reference_in.file, reference_in.name)) return false;
    synthesize_points(state, pool, n_components, n_points, error_out, synth_out);
    return true;
}

}  // namespace wavetrak
