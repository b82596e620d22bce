// The command-line speech adapters: edge-tts, Polly through the AWS program,
// and the offline espeak-ng voice. Each call runs one child (argv only, standard
// input /dev/null unless the text goes there), writes into its own temporary
// file that is removed on every path, and kills the child when the context ends.
#include <sys/stat.h>

#include <cstdlib>

#include "core/fs.h"
#include "core/json_write.h"
#include "core/process.h"
#include "core/try.h"
#include "speech/adapters.h"
#include "speech/detail.h"
#include "speech/scratch.h"

namespace speech {

namespace {

// Children write a few lines of diagnostics; more than this is a runaway.
constexpr std::size_t kMaxChildOutput = 16 << 20;

bool isFileNotDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Runs one synthesis program into `out`. Failures read "<prefix>: <cause>",
// the cause being the context's error when it ended the child, else the
// program's trimmed standard error (its exit status when that is empty).
core::Status runSynth(const std::shared_ptr<core::Context>& ctx, std::string_view prefix,
                      const std::vector<std::string>& argv, std::optional<std::string> stdinText) {
    core::ProcessOptions opts;
    opts.ctx = ctx;
    opts.stdinText = std::move(stdinText);
    opts.maxOutput = kMaxChildOutput;
    auto res = core::runProcess(argv, opts);
    const std::string p(prefix);
    if (!res) return core::fail(core::Error::wrap(p, res.error()));
    if (ctx) {
        if (auto e = ctx->err(); e && (res->cancelled || res->exitCode != 0 || res->termSignal != 0))
            return core::fail(core::Error::wrap(p, *e));
    }
    if (res->exitCode != 0 || res->termSignal != 0) {
        std::string why = detail::trimSpace(res->err);
        if (why.empty()) why = res->statusText();
        return core::fail(p + ": " + why);
    }
    return {};
}

}  // namespace

core::Result<std::string> findEdgeTTSBinary() {
    if (std::string over = detail::env("ZARNO_EDGE_TTS_BIN"); !over.empty()) {
        if (isFileNotDir(over)) return over;
        return core::fail("edge-tts: override binary not found: " + over);
    }
    if (std::string home = detail::env("HOME"); !home.empty()) {
        for (const char* rel : {"/.zarno/mlx-audio/venv/bin/edge-tts", "/.local/bin/edge-tts"}) {
            std::string p = home + rel;
            if (isFileNotDir(p)) return p;
        }
    }
    if (std::string p = core::lookPath("edge-tts"); !p.empty()) return p;
    return core::fail("edge-tts: binary not found");
}

core::Result<std::string> findEspeakNGBinary() {
    if (std::string over = detail::env("ZARNO_ESPEAK_NG_BIN"); !over.empty()) {
        if (isFileNotDir(over)) return over;
        return core::fail("espeak-ng: override binary not found: " + over);
    }
    return core::lookPath("espeak-ng");
}

// ---- edge-tts ----

core::Result<TTSResult> EdgeTTSAdapter::Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const {
    if (Bin.empty()) return core::fail("edge-tts: binary not found");
    auto tmp = ScratchFile::create("edge-tts-*.mp3");
    if (!tmp) return core::fail(core::Error::wrap("edge-tts: create temp file", tmp.error()));
    std::vector<std::string> argv{Bin};
    detail::appendOption(argv, "--voice", req.ProfileID);
    detail::appendOption(argv, "--text", req.Text);
    detail::appendOption(argv, "--write-media", tmp->path());
    TRY(runSynth(ctx, "edge-tts", argv, std::nullopt));
    auto audio = core::readFile(tmp->path());
    if (!audio) return core::fail(core::Error::wrap("edge-tts: read output", audio.error()));
    return TTSResult{std::move(*audio), "mp3", 0, 0};
}

core::Result<TTSHealth> EdgeTTSAdapter::Health(const std::shared_ptr<core::Context>&) const {
    TTSHealth h;
    h.Connected = !Bin.empty();
    return h;
}

// ---- Polly ----

core::Result<TTSResult> PollyAdapter::Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const {
    if (AWSBin.empty()) return core::fail("polly: aws CLI not found");
    // The name ends in ".pcm" although the content is MP3, as the AWS program is told.
    auto tmp = ScratchFile::create("polly-*.pcm");
    if (!tmp) return core::fail(core::Error::wrap("polly: create temp file", tmp.error()));
    // The text and the voice travel inside the JSON input: the AWS program reads
    // an option value that starts with "file://" (or "fileb://") from disk, so
    // a line of dialogue given as --text could send a local file to the service.
    core::JsonWriter input;
    input.beginObject();
    input.member("Text", req.Text);
    input.member("VoiceId", req.ProfileID);
    input.endObject();
    std::vector<std::string> argv{AWSBin,          "polly",         "synthesize-speech", "--engine",
                                  "neural",        "--output-format", "mp3",             "--sample-rate",
                                  "16000",         "--cli-input-json", input.take()};
    detail::appendOption(argv, "--region", Region);
    argv.push_back(tmp->path());
    TRY(runSynth(ctx, "polly", argv, std::nullopt));
    auto audio = core::readFile(tmp->path());
    if (!audio) return core::fail(core::Error::wrap("polly: read output", audio.error()));
    return TTSResult{std::move(*audio), "mp3", 0, 16000};
}

core::Result<TTSHealth> PollyAdapter::Health(const std::shared_ptr<core::Context>&) const {
    TTSHealth h;
    h.Connected = !AWSBin.empty();
    return h;
}

// ---- espeak-ng ----

core::Result<TTSResult> EspeakNGAdapter::Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const {
    if (Bin.empty()) return core::fail("espeak-ng: binary not found");
    const std::string voice = detail::languageTag(req.ProfileID.empty() ? req.Language : req.ProfileID);
    if (!voice.empty() && voice.front() == '-')
        return core::fail("espeak-ng: invalid voice " + voice);
    auto tmp = ScratchFile::create("espeak-ng-*.wav");
    if (!tmp) return core::fail(core::Error::wrap("espeak-ng: create temp file", tmp.error()));
    // The text goes on standard input: as an argument, one starting with "-"
    // would be read as an option.
    std::vector<std::string> argv{Bin};
    if (!voice.empty()) argv.insert(argv.end(), {"-v", voice});
    argv.insert(argv.end(), {"-w", tmp->path(), "--stdin"});
    TRY(runSynth(ctx, "espeak-ng", argv, req.Text));
    auto audio = core::readFile(tmp->path());
    if (!audio) return core::fail(core::Error::wrap("espeak-ng: read output", audio.error()));
    // A RIFF header and at least one sample: an empty text or a voice the
    // program quietly failed to load leaves nothing to hear.
    if (audio->size() <= 44 || audio->compare(0, 4, "RIFF") != 0) return core::fail("espeak-ng: no audio produced");
    return TTSResult{std::move(*audio), "wav", 0, 22050};
}

core::Result<TTSHealth> EspeakNGAdapter::Health(const std::shared_ptr<core::Context>&) const {
    TTSHealth h;
    h.Connected = !Bin.empty();
    h.BackendType = Bin.empty() ? "" : "espeak-ng";
    return h;
}

}  // namespace speech
