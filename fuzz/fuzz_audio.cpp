// Fuzzes the audio reader through libsndfile's virtual I/O, as the importer reads a file: any
// bytes give samples or a message, never a crash; samples read have one time each, at the
// file's own clock, increasing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const wavetrak::AudioOptions& options :
         {wavetrak::AudioOptions{}, wavetrak::AudioOptions{2, false, 0.001, 0.01, true},
          wavetrak::AudioOptions{1, true, 0.0, -1.0, false}}) {
        const wavetrak::Result<wavetrak::AudioData> read =
            wavetrak::read_audio_bytes(bytes, "fuzz", options);
        if (read) {
            const wavetrak::AudioData& audio = *read;
            if (!read.error().empty() || audio.times.size() != audio.values.size()) std::abort();
            for (std::size_t i = 1; i < audio.times.size(); ++i) {
                if (!(audio.times[i] > audio.times[i - 1])) std::abort();
            }
        } else if (read.error().empty()) {
            std::abort();
        }
    }
    return 0;
}
