// The concrete speech adapters behind TTSAdapter (see tts.h). Their fields are
// their whole configuration, set by NewTTSAdapter; tests and tools may build
// them directly.
#pragma once

#include <string>

#include "speech/tts.h"

namespace speech {

// Local Voicebox server: POST /generate (WAV), GET /health.
struct VoiceboxAdapter final : TTSAdapter {
    std::string Endpoint;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// Local KittenTTS server: POST /generate (WAV, 24 kHz), GET /health.
struct KittenTTSAdapter final : TTSAdapter {
    std::string Endpoint;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// ElevenLabs: POST /v1/text-to-speech/<voice> (MP3, 22.05 kHz), GET /v1/user.
struct ElevenLabsAdapter final : TTSAdapter {
    std::string Endpoint;
    std::string APIKey;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// The hosted Sonra service: POST /v1/synthesize, then a pre-signed download;
// GET /v1/media/usage.
struct SonraAdapter final : TTSAdapter {
    std::string Endpoint;
    std::string APIKey;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// OpenAI and the servers that speak its speech protocol: POST /v1/audio/speech
// (MP3), GET /v1/models. Error texts begin with the provider's name.
struct OpenAICompatibleTTSAdapter final : TTSAdapter {
    std::string Endpoint;
    std::string APIKey;
    std::string ModelID;
    std::string Provider;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// The edge-tts program (MP3). Bin empty: not found.
struct EdgeTTSAdapter final : TTSAdapter {
    std::string Bin;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// Amazon Polly through the AWS command-line program (MP3, 16 kHz). The AWS
// program finds its own credentials; none pass through here.
struct PollyAdapter final : TTSAdapter {
    std::string Region;
    std::string AWSBin;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// The offline voice: the espeak-ng program (WAV, 22.05 kHz), run as a child
// with the text on standard input. ProfileID is an espeak-ng voice ("en",
// "en-us", "de"); empty means the request's language, else espeak-ng's default.
struct EspeakNGAdapter final : TTSAdapter {
    std::string Bin;
    core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const override;
    core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const override;
};

// Program discovery, as NewTTSAdapter does it.
//  edge-tts: ZARNO_EDGE_TTS_BIN (must exist), else ~/.zarno/mlx-audio/venv/bin/edge-tts,
//            else ~/.local/bin/edge-tts, else PATH; else "edge-tts: binary not found".
//  espeak-ng: ZARNO_ESPEAK_NG_BIN (must exist), else PATH; else empty (no error).
core::Result<std::string> findEdgeTTSBinary();
core::Result<std::string> findEspeakNGBinary();

// "provider:voiceId" split at the first colon; without one the provider is empty.
std::pair<std::string, std::string> parseSonraProfileID(std::string_view profileID);

}  // namespace speech
