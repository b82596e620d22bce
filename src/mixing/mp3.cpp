#include "mixing/mp3.h"

#include <cmath>

namespace mixing::mp3 {

namespace {

struct Header {
    std::size_t length = 0;  // bytes of the whole frame
    int samples = 0;
    int sampleRate = 0;
    int channels = 0;
    int bitrateKbps = 0;
    bool mpeg1 = false;
    std::size_t sideInfo = 0;  // bytes of side information after the header
};

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// A Layer III frame header at `pos`, with its frame wholly inside `s`.
std::optional<Header> headerAt(std::string_view s, std::size_t pos) {
    if (pos + 4 > s.size()) return std::nullopt;
    const std::uint8_t b0 = byteAt(s, pos), b1 = byteAt(s, pos + 1), b2 = byteAt(s, pos + 2), b3 = byteAt(s, pos + 3);
    if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return std::nullopt;
    const int version = (b1 >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = (b1 >> 1) & 3;    // 1: Layer III
    const int bitrateIndex = b2 >> 4;
    const int rateIndex = (b2 >> 2) & 3;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
    static constexpr int kRates1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int kRates2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int kSampleRates[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    Header h;
    h.mpeg1 = version == 3;
    h.bitrateKbps = h.mpeg1 ? kRates1[bitrateIndex] : kRates2[bitrateIndex];
    h.sampleRate = kSampleRates[version == 0 ? 0 : version == 2 ? 1 : 2][rateIndex];
    h.channels = (b3 >> 6) == 3 ? 1 : 2;
    h.samples = h.mpeg1 ? 1152 : 576;
    const int padding = (b2 >> 1) & 1;
    h.length = static_cast<std::size_t>((h.mpeg1 ? 144 : 72) * h.bitrateKbps * 1000 / h.sampleRate + padding);
    h.sideInfo = h.mpeg1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    if (pos + h.length > s.size()) return std::nullopt;
    return h;
}

// The encoder's info frame (Xing, Info or VBRI) carries no audio of the clip.
bool isInfoFrame(std::string_view s, std::size_t pos, const Header& h) {
    const std::string_view frame = s.substr(pos, h.length);
    const std::string_view tag = frame.substr(std::min(frame.size(), 4 + h.sideInfo), 4);
    if (tag == "Xing" || tag == "Info") return true;
    return frame.substr(std::min<std::size_t>(frame.size(), 36), 4) == "VBRI";
}

// Bytes of an ID3v2 tag at `pos` (0 when there is none).
std::size_t id3v2Length(std::string_view s, std::size_t pos) {
    if (s.substr(pos, 3) != "ID3" || pos + 10 > s.size()) return 0;
    std::size_t size = 0;
    for (int i = 6; i < 10; ++i) size = (size << 7) | (byteAt(s, pos + i) & 0x7F);
    const bool footer = (byteAt(s, pos + 5) & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

}  // namespace

std::optional<Frames> scan(std::string_view bytes) {
    Frames out;
    out.readFormat = true;
    int rate = -1, channels = -1;
    std::size_t pos = 0;
    bool first = true;
    while (pos < bytes.size()) {
        if (std::size_t tag = id3v2Length(bytes, pos)) {
            pos += tag;
            continue;
        }
        auto h = headerAt(bytes, pos);
        // A lone sync pattern inside other data is no frame unless the next
        // frame follows it (or the data ends with it).
        if (h && pos + h->length < bytes.size() && !headerAt(bytes, pos + h->length) &&
            bytes.substr(pos + h->length, 3) != "TAG" && bytes.substr(pos + h->length, 3) != "ID3" &&
            bytes.substr(pos + h->length, 8) != "APETAGEX")
            h.reset();
        if (!h) {
            ++pos;
            continue;
        }
        const bool info = first && isInfoFrame(bytes, pos, *h);
        first = false;
        if (!info) {
            out.data.append(bytes.substr(pos, h->length));
            ++out.frames;
            out.samples += h->samples;
            if (rate == -1) rate = h->sampleRate, channels = h->channels;
            if (rate != h->sampleRate) rate = 0;
            if (channels != h->channels) channels = 0;
            if (h->mpeg1 || h->sampleRate != kReadSampleRate || h->channels != 1 || h->bitrateKbps != kReadBitrateKbps)
                out.readFormat = false;
        }
        pos += h->length;
    }
    if (out.frames == 0) return std::nullopt;
    out.sampleRate = rate;
    out.channels = channels;
    if (rate <= 0 || channels <= 0) out.readFormat = false;
    return out;
}

namespace {

std::int64_t silenceFrames(std::int64_t ms) {
    if (ms < 1) return 0;
    const double frameMs = kReadSamplesPerFrame * 1000.0 / kReadSampleRate;
    return std::max<std::int64_t>(1, std::llround(static_cast<double>(ms) / frameMs));
}

}  // namespace

std::string silence(std::int64_t ms) {
    const std::int64_t n = silenceFrames(ms);
    std::string out;
    // MPEG-2, Layer III, no CRC; 64 kb/s, 22.05 kHz, no padding yet; mono.
    // Side information and main data all zero: no coded spectrum, silence.
    constexpr int kBytesPerSecond = kReadBitrateKbps * 1000 / 8;
    const std::size_t plain = static_cast<std::size_t>(72 * kReadBitrateKbps * 1000 / kReadSampleRate);
    std::int64_t remainder = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // Padding keeps the average rate at exactly 64 kb/s, as an encoder's
        // constant-rate frames do, so byte positions map to time.
        remainder += static_cast<std::int64_t>(kBytesPerSecond) * kReadSamplesPerFrame -
                     static_cast<std::int64_t>(plain) * kReadSampleRate;
        const bool pad = remainder >= kReadSampleRate;
        if (pad) remainder -= kReadSampleRate;
        const std::size_t start = out.size();
        out.append(plain + (pad ? 1 : 0), '\0');
        out[start] = static_cast<char>(0xFF);
        out[start + 1] = static_cast<char>(0xF3);                  // sync, MPEG-2, Layer III, no CRC
        out[start + 2] = static_cast<char>((8 << 4) | (pad ? 2 : 0));  // 64 kb/s, 22.05 kHz
        out[start + 3] = static_cast<char>(0xC4);                  // mono, original
    }
    return out;
}

double silenceMillis(std::int64_t ms) {
    return static_cast<double>(silenceFrames(ms)) * kReadSamplesPerFrame * 1000.0 / kReadSampleRate;
}

}  // namespace mixing::mp3
