// NewTTSAdapter: provider name -> adapter, with each provider's defaults.
#include <array>
#include <cstdlib>
#include <utility>

#include "core/process.h"
#include "speech/adapters.h"
#include "speech/detail.h"

namespace speech {

namespace {

// Shared by both tables below, so the provider name and the source key lead to the same model.
constexpr std::string_view kKokoroModel = "prince-canuma/Kokoro-82M";

// Names are matched exactly, which is why "outetts" and "oute-tts" both have a row. The array size
// must follow the number of rows: too small does not compile, too large adds rows with an empty
// name and model.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kDefaultModels = {{
    {"openai", "tts-1"},
    {"kokoro", kKokoroModel},
    {"dia", "mlx-community/Dia-1.6B"},
    {"bark", "mlx-community/bark-small"},
    {"spark", "mlx-community/Spark-TTS-0.5B-bf16"},
    {"pocket", "mlx-community/pocket-tts"},
    {"voxcpm", "mlx-community/VoxCPM1.5"},
    {"marvis", "Marvis-AI/marvis-tts-250m-v0.2-MLX-8bit"},
    {"outetts", "mlx-community/Llama-OuteTTS-1.0-1B-4bit"},
    {"oute-tts", "mlx-community/Llama-OuteTTS-1.0-1B-4bit"},
    {"soprano", "mlx-community/Soprano-80M-bf16"},
    {"vibevoice", "mlx-community/VibeVoice-Realtime-0.5B-fp16"},
    {"chatterbox", "mlx-community/Chatterbox-Turbo-TTS-4bit"},
}};

// Second piece of a source key -> model.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSourceKeyModels = {{
    {"Kokoro-82M", kKokoroModel},
    {"soprano", "mlx-community/Soprano-80M-bf16"},
    {"dia", "mlx-community/Dia-1.6B"},
    {"chatterbox", "mlx-community/Chatterbox-Turbo-TTS-4bit"},
    {"outetts", "mlx-community/Llama-OuteTTS-1.0-1B-4bit"},
    {"voxcpm", "mlx-community/VoxCPM1.5"},
    {"small", "mlx-community/bark-small"},
}};

// The variable is a C string because it goes straight to getenv, which needs the terminating zero.
struct EndpointSetting {
    std::string_view provider;
    const char* variable;
    std::string_view fallback;
};

// The "openai" row must stay last, since defaultEndpoint takes the last row for names it does not
// find.
constexpr std::array<EndpointSetting, 5> kEndpoints = {{
    {"voicebox", "ZARNO_TTS_VOICEBOX_ENDPOINT", "http://127.0.0.1:8000"},
    {"kittentts", "ZARNO_TTS_KITTENTTS_ENDPOINT", "http://127.0.0.1:8200"},
    {"elevenlabs", "ZARNO_TTS_ELEVENLABS_ENDPOINT", "https://api.elevenlabs.io"},
    {"sonra", "ZARNO_TTS_SONRA_ENDPOINT", "https://api.sonra.ai"},
    {"openai", "ZARNO_TTS_OPENAI_ENDPOINT", detail::kOpenAIEndpoint},
}};

}  // namespace

// The environment is read on each call, and an empty variable counts as unset. For "kokoro", which
// has no row, ZARNO_TTS_OPENAI_ENDPOINT decides, then the OpenAI address.
std::string defaultEndpoint(std::string_view provider) {
    const EndpointSetting* s = &kEndpoints.back();  // every other name speaks OpenAI's protocol
    for (const auto& e : kEndpoints)
        if (e.provider == provider) s = &e;
    std::string v = detail::env(s->variable);
    return v.empty() ? std::string(s->fallback) : v;
}

// An unknown provider gives "", which NewTTSAdapter passes on as the model id.
std::string defaultModelFor(std::string_view provider) {
    for (const auto& [p, m] : kDefaultModels)
        if (p == provider) return std::string(m);
    return {};
}

// Takes the text between the first and second colon, or up to the end when there is no second.
// "a:small:b" gives "small" and so the bark-small model; a key without a colon, or with an
// unlisted piece, gives "".
std::string resolveModelFromSourceKey(std::string_view sourceKey) {
    auto colon = sourceKey.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view second = sourceKey.substr(colon + 1);
    second = second.substr(0, second.find(':'));
    for (const auto& [k, m] : kSourceKeyModels)
        if (k == second) return std::string(m);
    return {};
}

bool looksLikeMP3(std::string_view a) {
    // Three bytes are needed for the "ID3" test, and the check also covers the two indexed reads
    // below.
    if (a.size() <= 2) return false;
    if (a.substr(0, 3) == "ID3") return true;
    // An MPEG audio frame starts with eleven set bits: 0xFF, then a byte whose top three bits are
    // set, hence at least 0xE0. FF FB passes, while FF D8, the start of a JPEG, does not.
    return static_cast<unsigned char>(a[0]) == 0xFF && static_cast<unsigned char>(a[1]) >= 0xE0;
}

// Picks the adapter by exact name and fills in its settings without contacting a service. Only
// "edge-tts" and "espeak-ng" can fail here, when their program lookup returns an error.
core::Result<AdapterPtr> NewTTSAdapter(const std::string& provider, const std::string& endpoint,
                                       const std::string& apiKey) {
    // Worked out for every provider, though the edge-tts, polly and espeak-ng branches run a local
    // program and leave it unused.
    const std::string base = endpoint.empty() ? defaultEndpoint(provider) : endpoint;
    if (provider == "voicebox") {
        auto a = std::make_shared<VoiceboxAdapter>();
        a->Endpoint = base;
        return a;
    }
    if (provider == "kittentts") {
        auto a = std::make_shared<KittenTTSAdapter>();
        a->Endpoint = base;
        return a;
    }
    if (provider == "elevenlabs") {
        auto a = std::make_shared<ElevenLabsAdapter>();
        a->Endpoint = base;
        a->APIKey = apiKey;
        return a;
    }
    if (provider == "sonra") {
        auto a = std::make_shared<SonraAdapter>();
        a->Endpoint = base;
        a->APIKey = apiKey;
        return a;
    }
    if (provider == "edge-tts") {
        auto bin = findEdgeTTSBinary();
        if (!bin) return core::fail(bin.error());
        auto a = std::make_shared<EdgeTTSAdapter>();
        a->Bin = *bin;
        return a;
    }
    if (provider == "polly") {
        auto a = std::make_shared<PollyAdapter>();
        // The module's own variable beats the general AWS one, and the fixed region is used when
        // both are unset or empty.
        a->Region = detail::env("ZARNO_TTS_POLLY_REGION");
        if (a->Region.empty()) a->Region = detail::env("AWS_DEFAULT_REGION");
        if (a->Region.empty()) a->Region = "us-east-1";
        // The lookup result is stored without a check, so this branch returns an adapter whatever
        // it found.
        a->AWSBin = core::lookPath("aws");
        return a;
    }
    if (provider == "espeak-ng") {
        auto bin = findEspeakNGBinary();
        if (!bin) return core::fail(bin.error());
        auto a = std::make_shared<EspeakNGAdapter>();
        a->Bin = *bin;
        return a;
    }
    // Every name not handled above ends here, even an unknown one, so a misspelt provider gives no
    // error at this point. Its model id is then empty, and Provider keeps the name as given.
    auto a = std::make_shared<OpenAICompatibleTTSAdapter>();
    a->Endpoint = base;
    a->APIKey = apiKey;
    a->ModelID = defaultModelFor(provider);
    a->Provider = provider;
    return a;
}

}  // namespace speech
