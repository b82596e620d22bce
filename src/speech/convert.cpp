#include "speech/convert.h"

#include "core/fs.h"
#include "core/process.h"
#include "speech/detail.h"
#include "speech/tts.h"

namespace speech {

std::string ffmpegBin() {
#ifdef __APPLE__
    for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"})
        if (core::isRegularFile(p)) return p;
#endif
    return core::lookPath("ffmpeg");
}

core::Result<std::string> convertToMP3(const std::shared_ptr<core::Context>& ctx, const std::string& audio) {
    if (looksLikeMP3(audio)) return audio;
    const std::string bin = ffmpegBin();
    if (bin.empty()) return core::fail("ffmpeg not found; install ffmpeg for audio format conversion");

    auto in = detail::TempFile::create("audio-in-*");
    if (!in) return core::fail(core::Error::wrap("create temp input", in.error()));
    // A short write would convert a truncated clip: it fails the conversion.
    if (auto st = detail::writeAll(in->path(), audio); !st)
        return core::fail(core::Error::wrap("write temp input", st.error()));
    auto out = detail::TempFile::create("audio-out-*.mp3");
    if (!out) return core::fail(core::Error::wrap("create temp output", out.error()));

    core::ProcessOptions opts;
    opts.ctx = ctx;
    opts.maxOutput = 16 << 20;
    auto res = core::runProcess({bin, "-y", "-i", in->path(), "-f", "mp3", "-ac", "1", "-ar", "22050", "-b:a", "64k",
                                 out->path()},
                                opts);
    if (!res) return core::fail(core::Error::wrap("ffmpeg mp3 conversion failed", res.error()));
    if (res->exitCode != 0 || res->termSignal != 0) {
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

}  // namespace speech
