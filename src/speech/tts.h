// Speech synthesis: one small interface, TTSAdapter, in front of every kind of
// text-to-speech backend (four HTTP services, the OpenAI-compatible family of
// speech servers, and three command-line programs: edge-tts, the AWS program
// driving Polly, and the offline espeak-ng voice).
//
// An adapter holds only its configuration. It turns one text into one encoded
// audio byte string and reports whether its backend is reachable; it knows
// nothing of projects, characters or files. Adapters are immutable after
// construction, so one adapter may serve any number of concurrent calls.
//
// Every call is bounded by the caller's core::Context: HTTP requests end and
// child processes are killed when it is cancelled or its deadline passes, and
// the call then fails with the context's own error ("edge-tts: context
// canceled"). Error texts are lower-case and begin with the provider's name;
// they never carry an API key, a request header or a URL's query string.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace speech {

struct TTSRequest {
    std::string Text;       // the words to speak (UTF-8)
    std::string ProfileID;  // the voice in the backend's own terms ("provider:voiceId" for Sonra)
    std::string Language;   // sent by Voicebox only
    std::string Instruct;   // delivery instruction; Voicebox only, when not empty
    std::string SourceKey;  // colon-separated origin key; picks a model for OpenAI-compatible servers
};

struct TTSResult {
    std::string Audio;         // encoded audio exactly as the backend delivered it
    std::string Format;        // "mp3" or "wav"
    double Duration = 0;       // seconds; Sonra only
    int SampleRate = 0;        // Hz; ElevenLabs 22050, KittenTTS 24000, Polly 16000, espeak-ng 22050
};

struct TTSHealth {
    bool Connected = false;
    bool ModelLoaded = false;
    std::string ModelSize;
    std::string GPUType;
    std::string BackendType;
};

class TTSAdapter {
public:
    virtual ~TTSAdapter() = default;
    // Synthesises one text.
    virtual core::Result<TTSResult> Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const = 0;
    // Reachability. An error means the probe could not be sent or its answer not
    // read; a backend that answers "no" is a record with Connected false. A
    // hosted service without a key (ElevenLabs, Sonra, OpenAI's own API) is a
    // record with Connected false at once: it is not asked.
    virtual core::Result<TTSHealth> Health(const std::shared_ptr<core::Context>& ctx) const = 0;
};

using AdapterPtr = std::shared_ptr<const TTSAdapter>;

// (provider, endpoint, apiKey) -> adapter.
using AdapterFactory =
    std::function<core::Result<AdapterPtr>(const std::string& provider, const std::string& endpoint,
                                           const std::string& apiKey)>;

// The default factory. Provider names match exactly: "voicebox", "kittentts",
// "elevenlabs", "sonra", "edge-tts", "polly", "espeak-ng"; any other name is an
// OpenAI-compatible server ("openai", "kokoro", ...). An empty endpoint selects
// the provider's default base URL (see defaultEndpoint); a non-empty one is used
// unchanged and request paths are appended to it as they are. Fails only when
// the edge-tts or espeak-ng program named by its override variable is missing.
core::Result<AdapterPtr> NewTTSAdapter(const std::string& provider, const std::string& endpoint,
                                       const std::string& apiKey);

// The base URL used when a profile names none. Each is a setting read from the
// environment at construction, so a test or an unusual install can move it:
//   ZARNO_TTS_VOICEBOX_ENDPOINT   (default http://127.0.0.1:8000)
//   ZARNO_TTS_KITTENTTS_ENDPOINT  (default http://127.0.0.1:8200)
//   ZARNO_TTS_ELEVENLABS_ENDPOINT (default https://api.elevenlabs.io)
//   ZARNO_TTS_SONRA_ENDPOINT      (default https://api.sonra.ai)
//   ZARNO_TTS_OPENAI_ENDPOINT     (default https://api.openai.com; every
//                                  OpenAI-compatible provider)
std::string defaultEndpoint(std::string_view provider);

// The default model of an OpenAI-compatible provider; empty when it has none.
std::string defaultModelFor(std::string_view provider);
// The model named by the second colon-separated piece of a source key, or empty.
std::string resolveModelFromSourceKey(std::string_view sourceKey);
// "wav" or "mp3" from a response's content type, else from the URL, else "mp3".
std::string detectAudioFormat(std::string_view contentType, std::string_view url);

// Whether the bytes already are MP3: longer than 2 bytes and starting with an
// ID3 tag or an MPEG frame sync (0xFF then a byte of 0xE0 or above).
bool looksLikeMP3(std::string_view audio);

}  // namespace speech
