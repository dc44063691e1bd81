/*
 * Decodes one channel, or the mean of all, from an audio file on disk or in memory into parallel
 * vectors of times and values. Both public readers open a libsndfile handle and pass it to
 * read_or_refuse, which turns a failed open into a message, takes over closing the handle and
 * calls read_opened. That function checks the options against the header, seeks, and reads in
 * blocks. Errors travel back as Failure.
 */
#include "formats/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "formats/delimited_text.h"

namespace wavetrak {
namespace {

// The mask drops the container bits, leaving the sample encoding. An encoding not listed here
// counts as integer.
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

// libsndfile names the container and the encoding in separate lookups, so the two are joined with
// a comma; a part it cannot name is left out.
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

// An audio file in memory, read through libsndfile's virtual I/O.
struct MemoryFile {
    // A view only: the caller's bytes must stay alive while the handle is open.
    std::string_view bytes;
    sf_count_t at = 0;

    static sf_count_t length(void* self) {
        return static_cast<sf_count_t>(static_cast<MemoryFile*>(self)->bytes.size());
    }
    // Positions 0 to size are accepted, the end included. With 100 bytes, offset -20 from SEEK_END
    // gives 80; a target outside the range returns -1 and leaves the position as it was.
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* m = static_cast<MemoryFile*>(self);
        const sf_count_t size = length(self);
        const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? size : 0;
        const sf_count_t to = base + offset;
        if (to < 0 || to > size) return -1;
        m->at = to;
        return m->at;
    }
    // Hands out what is left at most: at position 90 of 100 a request for 16 bytes gets 10, and
    // the next gets 0, which tells libsndfile that the data has ended.
    static sf_count_t read(void* out, sf_count_t count, void* self) {
        auto* m = static_cast<MemoryFile*>(self);
        const sf_count_t left = length(self) - m->at;
        const sf_count_t got = std::max<sf_count_t>(0, std::min(count, left));
        std::copy_n(m->bytes.data() + m->at, got, static_cast<char*>(out));
        m->at += got;
        return got;
    }
    static sf_count_t write(const void* /*in*/, sf_count_t /*count*/, void* /*self*/) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->at; }
};

Result<AudioData> read_opened(SNDFILE* file, const SF_INFO& info, const std::string& path,
                              const AudioOptions& options);

Result<AudioData> read_or_refuse(SNDFILE* file, const SF_INFO& info, const std::string& path,
                                 const AudioOptions& options) {
    // The error_code overload keeps exists() from throwing when the path cannot be examined.
    std::error_code code;
    if (file == nullptr && !std::filesystem::exists(path, code))
        return Failure{path + ": " + std::strerror(ENOENT)};
    // With no handle to ask, sf_strerror(nullptr) gives the reason for the last failed open.
    if (file == nullptr) {
        std::string why = path + ": " + sf_strerror(nullptr);
        why +=
            " (libsndfile reads WAV, FLAC, Ogg, AIFF and more; a delimited text is read as "
            "such when its name ends in one of ";
        why += text_extensions;
        why += ": copy or rename it so)";
        return Failure{why};
    }
    // Closes the handle on every return below, and only after read_opened has finished with it. It
    // is declared past the null check, so sf_close gets a real handle.
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{file};
    // read_opened divides by the rate and the channel count and sizes its buffer from the latter.
    // Zero frames pass here and are refused there, as no start lies inside an empty file.
    if (info.samplerate <= 0 || info.channels <= 0 || info.frames < 0)
        return Failure{path + ": the file gives no usable sample rate or channel count"};
    return read_opened(file, info, path, options);
}

}  // namespace

Result<AudioData> read_audio(const std::string& path, const AudioOptions& options) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    return read_or_refuse(file, info, path, options);
}

Result<AudioData> read_audio_bytes(std::string_view bytes, const std::string& name,
                                   const AudioOptions& options) {
    // The callbacks must stand in the order of libsndfile's struct: length, seek, read, write,
    // tell.
    SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write,
                     MemoryFile::tell};
    // libsndfile keeps this address as user data; read_or_refuse closes the handle before memory
    // goes out of scope.
    MemoryFile memory{bytes};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    return read_or_refuse(file, info, name, options);
}

namespace {

Result<AudioData> read_opened(SNDFILE* file, const SF_INFO& info, const std::string& path,
                              const AudioOptions& options) {
    AudioData data;
    data.sample_rate = info.samplerate;
    data.channels = info.channels;
    data.frames_in_file = info.frames;
    data.integer_samples = integer_format(info.format);
    data.format = format_name(info.format);
    if (!options.mix && (options.channel < 1 || options.channel > info.channels)) {
        return Failure{path + ": there is no channel " + std::to_string(options.channel) +
                       ": the file has " + std::to_string(info.channels) + " (numbered from 1)"};
    }
    // Rounded to the nearest frame: 0.5 s at 44100 Hz is frame 22050.
    const auto first = static_cast<sf_count_t>(std::llround(options.start * info.samplerate));
    if (first < 0 || first >= info.frames) {
        return Failure{path + ": --start " + std::to_string(options.start) +
                       " s is outside the file's " +
                       std::to_string(static_cast<double>(info.frames) / info.samplerate) + " s"};
    }
    sf_count_t count = info.frames - first;
    // A duration running past the end is shortened to what the file has, not refused.
    if (options.duration >= 0.0) {
        count = std::min<sf_count_t>(
            count, static_cast<sf_count_t>(std::llround(options.duration * info.samplerate)));
    }
    // Integers as they are stored, or scaled to -1 .. 1 with --full-scale.
    sf_command(file, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_FALSE);
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, options.full_scale ? SF_TRUE : SF_FALSE);
    // No seek is made for frame 0, so a start at the beginning does not need a seekable file.
    if (first > 0 && sf_seek(file, first, SEEK_SET) != first) {
        return Failure{path + ": cannot seek to frame " + std::to_string(first) + ": " +
                       sf_strerror(file)};
    }
    // Samples are interleaved, so a block of 4096 stereo frames takes 8192 doubles, and frame 3
    // starts at index 6.
    std::vector<double> frame_block(static_cast<std::size_t>(4096 * info.channels));
    // The header's frame count is only a claim (a damaged file may claim 2^60 frames): memory is
    // reserved for at most 2^22 frames ahead, and the rest as they are read.
    constexpr sf_count_t reserve_at_most = sf_count_t{1} << 22;
    data.times.reserve(static_cast<std::size_t>(std::min(count, reserve_at_most)));
    data.values.reserve(static_cast<std::size_t>(std::min(count, reserve_at_most)));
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
            // Computed from the whole frame index, not by adding up steps, so rounding does not
            // build up. done still excludes the current block here.
            data.times.push_back(static_cast<double>(first + done + f) / info.samplerate);
            data.values.push_back(value);
        }
        done += got;
    }
    // A short read discards the samples already taken, so success means the full count.
    if (done < count) {
        return Failure{path + ": read " + std::to_string(done) + " of " + std::to_string(count) +
                       " frames: " + sf_strerror(file)};
    }
    return data;
}

}  // namespace
}  // namespace wavetrak
