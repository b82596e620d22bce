// Test fixtures for speech: local fake speech services (the loopback test
// server), real audio clips made with espeak-ng and ffmpeg, and audio
// measurement by decoding. Header-only; include from test files only.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace speechtest {

using Call = testsupport::HttpCall;
using FakeService = testsupport::LoopbackServer;
using testsupport::closedPort;
using testsupport::closedURL;

// Sets an environment variable for one scope (tests run one at a time per process).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string readAll(const std::string& path) { return testsupport::readFile(path); }

// The path of <build>/<dirName>/<name>, made by running `argv` unless a file
// is there already: "@OUT" in `argv` stands for the file to write. Each
// process writes a file of its own and renames it in place, so test processes
// running at once never read a half-written one. Throws when the program fails.
inline std::string madeOnce(const std::string& dirName, const std::string& name, std::vector<std::string> argv) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(ZARNO_BINARY_DIR) / dirName;
    fs::create_directories(dir);
    const fs::path target = dir / name;
    if (fs::exists(target)) return target.string();
    const std::string tmp = target.string() + ".tmp" + std::to_string(::getpid());
    for (auto& a : argv)
        if (a == "@OUT") a = tmp;
    auto r = core::runProcess(argv);
    if (!r || r->exitCode != 0)
        throw std::runtime_error("making test file " + name + " failed: " + (r ? r->err : r.error().message()));
    fs::rename(tmp, target);
    return target.string();
}

// Real clips, made once and kept in the build tree for every test process:
// a WAV spoken by espeak-ng, its MP3 with an ID3 tag, and an MP3 without one
// that begins with a frame sync.
struct Clips {
    std::string wav, mp3WithID3, mp3Plain;
    std::string wavPath, mp3Path;
};

inline const Clips& clips() {
    static const Clips c = [] {
        auto make = [](const std::string& name, const std::vector<std::string>& argv) {
            return madeOnce("speech-test-audio", name, argv);
        };
        Clips out;
        out.wavPath = make("clip.wav", {"espeak-ng", "-v", "en", "-w", "@OUT", "Testing one two three."});
        out.mp3Path = make("clip-id3.mp3", {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", out.wavPath, "-f", "mp3",
                                            "-ar", "22050", "-ac", "1", "-b:a", "64k", "@OUT"});
        // MPEG-1 frames (44.1 kHz) begin with the bytes FF FB.
        const std::string plain = make("clip-plain-44k.mp3", {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i",
                                                              out.wavPath, "-f", "mp3", "-id3v2_version", "0",
                                                              "-write_xing", "0", "-ar", "44100", "-ac", "1", "-b:a",
                                                              "64k", "@OUT"});
        out.wav = readAll(out.wavPath);
        out.mp3WithID3 = readAll(out.mp3Path);
        out.mp3Plain = readAll(plain);
        return out;
    }();
    return c;
}

// Decodes audio to 16-bit mono samples at 22050 Hz with the real ffmpeg.
inline std::vector<int16_t> decodeSamples(const std::string& audio) {
    testsupport::TempDir d;
    const std::string in = d / "in";
    testsupport::writeFile(in, audio);
    auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", in, "-f", "s16le", "-ac", "1", "-ar",
                               "22050", "-"});
    if (!r || r->exitCode != 0) return {};
    std::vector<int16_t> s(r->out.size() / 2);
    std::memcpy(s.data(), r->out.data(), s.size() * 2);
    return s;
}
inline double decodedSeconds(const std::string& audio) { return decodeSamples(audio).size() / 22050.0; }

// ffprobe's CSV of `entries` for the stream `stream` ("a:0", "v:0") of
// `bytes`, without the trailing newline; "" when it does not decode.
inline std::string probeCsv(const std::string& bytes, const std::string& stream, const std::string& entries) {
    testsupport::TempDir d;
    const std::string in = d / "in";
    testsupport::writeFile(in, bytes);
    auto r = core::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
                               "csv=p=0", in});
    if (!r || r->exitCode != 0) return "";
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// ffprobe's view of the first audio stream: "codec,rate,channels,bitrate".
inline std::string probeStream(const std::string& audio) {
    return probeCsv(audio, "a:0", "stream=codec_name,sample_rate,channels,bit_rate");
}

// The files left in a directory.
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace speechtest
