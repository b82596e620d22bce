// MPEG audio frames: the one audio form a table read joins.
//
// Every clip of a read is brought to the read's format (MPEG-2 Layer III,
// 22.05 kHz, mono, 64 kb/s constant bit rate) and kept as plain frames: no
// ID3 or APE tags and no Xing/Info/VBRI frame. A clip's length is then its
// frame count times 576 samples, exactly what it adds when clips are joined by
// concatenation, and the joined file stays constant-rate, so a player seeks
// in it by byte position to the same place the sequence names. Silence is
// made here from empty frames of the same format, without any program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mixing::mp3 {

inline constexpr int kReadSampleRate = 22050;
inline constexpr int kReadBitrateKbps = 64;
inline constexpr int kReadSamplesPerFrame = 576;

// What a scan of MPEG audio found.
struct Frames {
    std::string data;            // the audio frames alone, in order
    std::int64_t frames = 0;
    std::int64_t samples = 0;    // decoded samples per channel
    int sampleRate = 0;          // 0 when the frames disagree
    int channels = 0;            // 0 when the frames disagree
    bool readFormat = false;     // every frame in the read's format
    double millis() const { return sampleRate > 0 ? static_cast<double>(samples) * 1000.0 / sampleRate : 0; }
};

// The Layer III frames of `bytes` with tags and the encoder's info frame left
// out; bytes between frames that are no frame are skipped. nullopt when no
// frame is found.
std::optional<Frames> scan(std::string_view bytes);

// `ms` of silence in the read's format (whole frames, rounded to the nearest;
// at least one frame for ms >= 1, empty for less).
std::string silence(std::int64_t ms);

// The length in milliseconds of silence(ms).
double silenceMillis(std::int64_t ms);

}  // namespace mixing::mp3
