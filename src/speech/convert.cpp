/*
 * Turns audio into 22.05 kHz mono MP3 by running ffmpeg on scratch files. Both entry points end in
 * runConversion, which names the input format from the first bytes, writes the audio to one
 * temporary, lets ffmpeg fill a second and reads that back. A missing ffmpeg and unrecognised data
 * are refused, in that order, before a temporary is made.
 */
#include "speech/convert.h"

#include <algorithm>
#include <iterator>

#include "core/fs.h"
#include "core/process.h"
#include "speech/detail.h"
#include "speech/scratch.h"
#include "speech/tts.h"

namespace speech {

std::string ffmpegBin() {
#ifdef __APPLE__
    for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"})
        if (core::isRegularFile(p)) return p;
#endif
    return core::lookPath("ffmpeg");
}

std::string_view sniffAudioFormat(std::string_view audio) {
    auto at = [&](std::size_t pos, std::string_view magic) { return audio.substr(pos, magic.size()) == magic; };
    if (at(0, "RIFF") && at(8, "WAVE")) return "wav";
    if (at(0, "OggS")) return "ogg";
    if (at(0, "fLaC")) return "flac";
    if (at(0, "ID3")) return "mp3";
    // An MPEG frame starts with eleven set bits: 0xFF, then a byte of at least 0xE0. FF FB passes,
    // FF D8 does not. The casts matter where char is signed, since 0xFB would then compare as
    // negative.
    if (audio.size() >= 2 && static_cast<unsigned char>(audio[0]) == 0xFF &&
        static_cast<unsigned char>(audio[1]) >= 0xE0)
        return "mp3";
    return {};
}

std::vector<std::string> ffmpegInputArgs(std::string_view format, const std::string& path) {
    // ffmpeg applies options to the next file named, so the whitelist and -f must stand before -i.
    return {"-protocol_whitelist", "file", "-f", std::string(format), "-i", "file:" + path};
}

namespace {

core::Result<std::string> runConversion(const std::shared_ptr<core::Context>& ctx, const std::string& audio) {
    const std::string bin = ffmpegBin();
    if (bin.empty()) return core::fail("ffmpeg not found; install ffmpeg for audio format conversion");
    // A service's reply is converted only as the container its first bytes
    // name: left to itself ffmpeg would follow a playlist or a reference
    // inside the reply to other files and read them into the clip.
    const std::string_view format = sniffAudioFormat(audio);
    if (format.empty()) return core::fail(core::Error(std::string(kNotAudioMessage), kNotAudio));

    auto in = ScratchFile::create("audio-in-*");
    if (!in) return core::fail(core::Error::wrap("create temp input", in.error()));
    // A short write would convert a truncated clip: it fails the conversion.
    if (auto st = detail::writeAll(in->path(), audio); !st)
        return core::fail(core::Error::wrap("write temp input", st.error()));
    auto out = ScratchFile::create("audio-out-*.mp3");
    if (!out) return core::fail(core::Error::wrap("create temp output", out.error()));

    core::ProcessOptions opts;
    opts.ctx = ctx;
    opts.maxOutput = 16 << 20;
    // The output file already exists, made by ScratchFile::create above; without -y ffmpeg would
    // not simply overwrite it.
    std::vector<std::string> argv{bin, "-y"};
    std::ranges::move(ffmpegInputArgs(format, in->path()), std::back_inserter(argv));
    argv.insert(argv.end(), {"-f", "mp3", "-ac", "1", "-ar", "22050", "-b:a", "64k", "file:" + out->path()});
    auto res = core::runProcess(argv, opts);
    if (!res) return core::fail(core::Error::wrap("ffmpeg mp3 conversion failed", res.error()));
    if (res->exitCode != 0 || res->termSignal != 0) {
        // The context is asked before standard error is read, so a run it ended reports the cancel
        // or deadline rather than whatever ffmpeg had printed. Wrapping keeps that error
        // recognisable to callers.
        if (ctx) {
            if (auto e = ctx->err()) return core::fail(core::Error::wrap("ffmpeg mp3 conversion failed", *e));
        }
        std::string why = detail::trimSpace(res->err);
        if (why.empty()) why = res->statusText();
        return core::fail("ffmpeg mp3 conversion failed: " + why);
    }
    auto mp3 = core::readFile(out->path());
    if (!mp3) return core::fail(core::Error::wrap("read converted audio", mp3.error()));
    return mp3;
}

}  // namespace

core::Result<std::string> convertToMP3(const std::shared_ptr<core::Context>& ctx, const std::string& audio) {
    // This test is stricter than sniffAudioFormat: a lone FF FB is sniffed as mp3 yet not accepted
    // here, and so goes to ffmpeg.
    if (looksLikeMP3(audio)) return audio;
    return runConversion(ctx, audio);
}

core::Result<std::string> transcodeToMP3(const std::shared_ptr<core::Context>& ctx, const std::string& audio) {
    return runConversion(ctx, audio);
}

}  // namespace speech
