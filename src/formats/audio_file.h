#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/result.h"

namespace wavetrak {

// Which samples of an audio file to take.
struct AudioOptions {
    int channel = 1;          // from 1
    bool mix = false;         // the mean of all channels instead of one
    double start = 0.0;       // seconds from the file's start
    double duration = -1.0;   // seconds; below 0 to the end
    bool full_scale = false;  // integer samples as fractions of full scale (-1 to 1)
};

struct AudioData {
    std::vector<double> times;  // (first frame + i) / rate: the file's own clock
    std::vector<double> values;
    double sample_rate = 0.0;
    int channels = 0;
    long long frames_in_file = 0;
    bool integer_samples = false;  // stored as integers: the values are those integers (counts)
    std::string format;  // as libsndfile names it, e.g. "WAV (Microsoft), Signed 16 bit PCM"
};

// Reads the samples of an audio file that libsndfile can open (WAV, FLAC, Ogg Vorbis, AIFF and
// the rest it knows). Integer samples come as the integers stored (a 16-bit file gives -32768 to
// 32767) or, with `full_scale`, as fractions of full scale (a 16-bit count over 32768, a 32-bit
// one over 2^31), floating-point samples as stored. The failure names the file and says why
// when the file cannot be opened or read, or the options ask for what it does not hold.
Result<AudioData> read_audio(const std::string& path, const AudioOptions& options);

// The same from the bytes of an audio file in memory; `name` names it in messages.
Result<AudioData> read_audio_bytes(std::string_view bytes, const std::string& name,
                                   const AudioOptions& options);

}  // namespace wavetrak
