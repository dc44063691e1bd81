#include "formats/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace wavetrak {
namespace {

bool integer_format(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
            return false;
        default:
            return true;
    }
}

std::string format_name(int format) {
    std::string name;
    for (int part : {format & SF_FORMAT_TYPEMASK, format & SF_FORMAT_SUBMASK}) {
        SF_FORMAT_INFO info{};
        info.format = part;
        if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 &&
            info.name != nullptr) {
            name += (name.empty() ? "" : ", ") + std::string(info.name);
        }
    }
    return name;
}

}  // namespace

bool read_audio(const std::string& path, const AudioOptions& options, AudioData& data,
                std::string& error) {
    data = AudioData{};
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = path + ": " + sf_strerror(nullptr) + " (libsndfile reads WAV, FLAC, Ogg, AIFF " +
                "and more; for text give a .csv, .tsv or .txt file)";
        return false;
    }
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{file};
    data.sample_rate = info.samplerate;
    data.channels = info.channels;
    data.frames_in_file = info.frames;
    data.integer_samples = integer_format(info.format);
    data.format = format_name(info.format);
    if (!options.mix && (options.channel < 1 || options.channel > info.channels)) {
        error = path + ": there is no channel " + std::to_string(options.channel) +
                ": the file has " + std::to_string(info.channels) + " (numbered from 1)";
        return false;
    }
    const auto first = static_cast<sf_count_t>(std::llround(options.start * info.samplerate));
    if (first < 0 || first >= info.frames) {
        error = path + ": --start " + std::to_string(options.start) + " s is outside the file's " +
                std::to_string(static_cast<double>(info.frames) / info.samplerate) + " s";
        return false;
    }
    sf_count_t count = info.frames - first;
    if (options.duration >= 0.0) {
        count = std::min<sf_count_t>(
            count, static_cast<sf_count_t>(std::llround(options.duration * info.samplerate)));
    }
    // Integers as they are stored, not scaled to -1 .. 1.
    sf_command(file, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_FALSE);
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    if (first > 0 && sf_seek(file, first, SEEK_SET) != first) {
        error = path + ": cannot seek to frame " + std::to_string(first) + ": " + sf_strerror(file);
        return false;
    }
    std::vector<double> frame_block(static_cast<std::size_t>(4096 * info.channels));
    data.times.reserve(static_cast<std::size_t>(count));
    data.values.reserve(static_cast<std::size_t>(count));
    sf_count_t done = 0;
    while (done < count) {
        const sf_count_t want = std::min<sf_count_t>(4096, count - done);
        const sf_count_t got = sf_readf_double(file, frame_block.data(), want);
        if (got <= 0) break;
        for (sf_count_t f = 0; f < got; ++f) {
            const double* frame = &frame_block[static_cast<std::size_t>(f * info.channels)];
            double value = 0.0;
            if (options.mix) {
                for (int c = 0; c < info.channels; ++c) value += frame[c];
                value /= info.channels;
            } else {
                value = frame[options.channel - 1];
            }
            data.times.push_back(static_cast<double>(first + done + f) / info.samplerate);
            data.values.push_back(value);
        }
        done += got;
    }
    if (done < count) {
        error = path + ": read " + std::to_string(done) + " of " + std::to_string(count) +
                " frames: " + sf_strerror(file);
        return false;
    }
    return true;
}

}  // namespace wavetrak
