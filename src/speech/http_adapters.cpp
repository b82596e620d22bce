// The HTTP speech adapters: Voicebox, KittenTTS, ElevenLabs, Sonra and the
// OpenAI-compatible family. Every call goes through the shared HTTP client
// (net::send); Generate has no limit of its own (the caller's context bounds
// it), Health allows 5 seconds for the whole exchange.
#include <chrono>
#include <string>

#include "core/flags.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/try.h"
#include "net/http.h"
#include "speech/adapters.h"
#include "failure/classify.h"
#include "speech/detail.h"

namespace speech {

namespace {

using namespace std::chrono_literals;

// Applied twice: as the cap on what is read of an error reply, and again when statusError puts the
// body into a message.
constexpr std::size_t kErrorBodyBytes = 4096;
constexpr auto kHealthTimeout = 5s;
constexpr auto kDownloadTimeout = 60s;
// Compared with size(), which counts bytes: 5000 pass, 5001 are refused.
constexpr std::size_t kSonraMaxText = 5000;

// Common base of the requests here. It sets no timeout, so a request built on it alone lasts as
// long as the caller's context allows. Successful bodies get the client's general cap, because
// audio is far larger than the few kilobytes kept of an error.
net::Request makeRequest(std::string method, std::string url) {
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.bodyCap = net::kMaxBodyBytes;
    r.errorBodyCap = kErrorBodyBytes;
    r.followRedirects = true;
    return r;
}

// Adds no timeout either, since the time for synthesis is the caller's to decide.
net::Request jsonPost(std::string url, std::string body) {
    net::Request r = makeRequest("POST", std::move(url));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// The limit is set on the request itself, so it holds even if the caller's context has no
// deadline.
net::Request healthGet(std::string url) {
    net::Request r = makeRequest("GET", std::move(url));
    r.timeout = kHealthTimeout;
    return r;
}

// "<prefix>: <step>: <cause>" with the key cut out of the cause.
core::Error wrapCause(std::string_view prefix, std::string_view step, const core::Error& cause,
                      std::string_view apiKey) {
    // Wrapped first and redacted afterwards, so the key is cut out wherever it stands in the
    // finished text. The new error is built from that text and must be given the code again, or
    // callers could no longer tell the kinds of failure apart. A cancelled Voicebox call reads
    // "voicebox: request failed: POST <url>: context canceled".
    core::Error e = core::Error::wrap(std::string(prefix) + ": " + std::string(step), cause);
    return core::Error(detail::redact(e.message(), apiKey), e.code());
}

// "<prefix>: HTTP <status>: <first 4096 bytes of the body>".
core::Error statusError(std::string_view prefix, const net::Response& r, bool trim, std::string_view apiKey) {
    std::string text = r.body.substr(0, kErrorBodyBytes);
    // Trimming follows the cut, so whitespace that ends up at the cut goes as well.
    if (trim) text = detail::trimSpace(text);
    std::string msg = std::string(prefix) + ": HTTP " + std::to_string(r.status) + ": " + text;
    // The body is the server's text and may repeat the key, so the whole message is redacted. The
    // status also becomes an error code, which spares callers from parsing the message.
    return core::Error(detail::redact(std::move(msg), apiKey), failure::httpStatusCode(r.status));
}

// Fails only when no response was obtained. A 404 or 500 comes back as a normal result, so callers
// that care must check the status themselves. An empty `apiKey` is passed by the adapters that
// have no key.
core::Result<net::Response> call(const std::shared_ptr<core::Context>& ctx, const net::Request& req,
                                 std::string_view prefix, std::string_view step, std::string_view apiKey) {
    auto r = net::send(ctx, req);
    if (!r) return core::fail(wrapCause(prefix, step, r.error(), apiKey));
    return r;
}

}  // namespace

// Splits at the first colon, so a voice ID may contain more of them: "a:b:c" gives {"a", "b:c"}.
// Without a colon the whole text is the voice and the provider is empty, which
// SonraAdapter::Generate refuses.
std::pair<std::string, std::string> parseSonraProfileID(std::string_view profileID) {
    auto colon = profileID.find(':');
    if (colon == std::string_view::npos) return {"", std::string(profileID)};
    return {std::string(profileID.substr(0, colon)), std::string(profileID.substr(colon + 1))};
}

// The content type is asked first and the URL serves as a hint when the type settles nothing.
// Substring search copes with parameters after the type and with a query after the file name:
// "/a.WAV?x=1" with no type gives "wav". Anything unrecognised, empty input included, is taken as
// mp3.
std::string detectAudioFormat(std::string_view contentType, std::string_view url) {
    const std::string ct = core::asciiLower(contentType);
    if (ct.find("audio/wav") != std::string::npos || ct.find("audio/x-wav") != std::string::npos) return "wav";
    if (ct.find("audio/mpeg") != std::string::npos || ct.find("audio/mp3") != std::string::npos) return "mp3";
    if (core::asciiLower(url).find(".wav") != std::string::npos) return "wav";
    return "mp3";
}

// ---- Voicebox ----

core::Result<TTSResult> VoiceboxAdapter::Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const {
    core::JsonWriter w;
    w.beginObject();
    w.member("text", req.Text);
    w.member("profile_id", req.ProfileID);
    w.member("language", req.Language);
    // Left out when empty, while the three fields above are sent in any case.
    if (!req.Instruct.empty()) w.member("instruct", req.Instruct);
    w.endObject();
    auto r = TRY(call(ctx, jsonPost(Endpoint + "/generate", w.take()), "voicebox", "request failed", ""));
    if (r.status != 200) return core::fail(statusError("voicebox", r, false, ""));
    // The format is a constant of this service and not read from the reply; the zeros leave length
    // and sample rate unstated.
    return TTSResult{std::move(r.body), "wav", 0, 0};
}

// A transport failure or a body that does not decode is returned as an error, not as a health with
// Connected false. Being connected and having a model loaded are separate: a server still without
// its model yields true and false.
core::Result<TTSHealth> VoiceboxAdapter::Health(const std::shared_ptr<core::Context>& ctx) const {
    auto r = TRY(call(ctx, healthGet(Endpoint + "/health"), "voicebox", "health check failed", ""));
    auto doc = detail::decodeObject(
        r.body, {{"model_loaded", "bool"}, {"model_size", "string"}, {"gpu_type", "string"}, {"backend_type", "string"}});
    if (!doc) return core::fail(core::Error::wrap("voicebox: decode health", doc.error()));
    TTSHealth h;
    h.Connected = true;
    h.ModelLoaded = (*doc)["model_loaded"].boolean;
    h.ModelSize = (*doc)["model_size"].str;
    h.GPUType = (*doc)["gpu_type"].str;
    h.BackendType = (*doc)["backend_type"].str;
    return h;
}

// ---- KittenTTS ----

core::Result<TTSResult> KittenTTSAdapter::Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const {
    core::JsonWriter w;
    w.beginObject();
    w.member("text", req.Text);
    w.member("voice", req.ProfileID);
    // TTSRequest is not consulted for a speed, so normal pace is always sent; language and
    // instruction are not passed on either.
    w.member("speed", 1.0);
    w.endObject();
    auto r = TRY(call(ctx, jsonPost(Endpoint + "/generate", w.take()), "kittentts", "request failed", ""));
    if (r.status != 200) return core::fail(statusError("kittentts", r, false, ""));
    // 24000 is stated here as the sample rate and not read from the audio.
    return TTSResult{std::move(r.body), "wav", 0, 24000};
}

core::Result<TTSHealth> KittenTTSAdapter::Health(const std::shared_ptr<core::Context>& ctx) const {
    auto r = TRY(call(ctx, healthGet(Endpoint + "/health"), "kittentts", "health check failed", ""));
    auto doc = detail::decodeObject(r.body, {{"model_loaded", "bool"}, {"model_name", "string"}});
    if (!doc) return core::fail(core::Error::wrap("kittentts: decode health", doc.error()));
    TTSHealth h;
    h.Connected = true;
    h.ModelLoaded = (*doc)["model_loaded"].boolean;
    // The decoded fields name no backend, so the adapter gives its own name.
    h.BackendType = "kittentts";
    return h;
}

// ---- ElevenLabs ----

core::Result<TTSResult> ElevenLabsAdapter::Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const {
    core::JsonWriter w;
    w.beginObject();
    w.member("text", req.Text);
    // The model is set here, so the request's SourceKey has no effect for this provider.
    w.member("model_id", "eleven_multilingual_v2");
    w.endObject();
    // The voice is one path segment whatever characters it holds.
    auto http = jsonPost(Endpoint + "/v1/text-to-speech/" + net::escapePathSegment(req.ProfileID) +
                             "?output_format=mp3_22050_32",
                         w.take());
    // This service takes the key in a header of its own and not as a bearer token. The key is also
    // handed to call() and statusError(), so that it can be cut out of their messages.
    http.headers.emplace_back("xi-api-key", APIKey);
    auto r = TRY(call(ctx, http, "elevenlabs", "request failed", APIKey));
    if (r.status != 200) return core::fail(statusError("elevenlabs", r, false, APIKey));
    // Format and rate repeat the output_format in the URL above (mp3_22050_32); a change to one
    // needs the same change to the other.
    return TTSResult{std::move(r.body), "mp3", 0, 22050};
}

// Three outcomes: no key or a status other than 200 gives a health that is not connected, 200
// gives a connected one, and a failed exchange gives an error. A rejected key therefore reads as
// unavailable, not as an error.
core::Result<TTSHealth> ElevenLabsAdapter::Health(const std::shared_ptr<core::Context>& ctx) const {
    // A hosted service that answers nothing without a key: unavailable,
    // decided here without a request.
    if (APIKey.empty()) return TTSHealth{};
    auto http = healthGet(Endpoint + "/v1/user");
    http.headers.emplace_back("xi-api-key", APIKey);
    auto r = TRY(call(ctx, http, "elevenlabs", "health check failed", APIKey));
    TTSHealth h;
    h.Connected = r.status == 200;
    return h;
}

// ---- OpenAI-compatible ----

core::Result<TTSResult> OpenAICompatibleTTSAdapter::Generate(const std::shared_ptr<core::Context>& ctx,
                                                             TTSRequest req) const {
    // The configured model is the starting point, and a SourceKey replaces it only if it resolves
    // to a non-empty name. An unusable SourceKey thus falls back to ModelID, and the call is
    // refused before any request if that is empty too.
    std::string model = ModelID;
    if (!req.SourceKey.empty()) {
        if (auto m = resolveModelFromSourceKey(req.SourceKey); !m.empty()) model = std::move(m);
    }
    if (model.empty()) return core::fail(Provider + ": no model configured");
    core::JsonWriter w;
    w.beginObject();
    w.member("model", model);
    w.member("input", req.Text);
    w.member("voice", req.ProfileID);
    w.member("response_format", "mp3");
    w.endObject();
    auto http = jsonPost(Endpoint + "/v1/audio/speech", w.take());
    // Without a key the header is omitted entirely, so that a local server is not sent an empty
    // bearer token.
    if (!APIKey.empty()) http.headers.emplace_back("Authorization", "Bearer " + APIKey);
    auto r = TRY(call(ctx, http, Provider, "request failed", APIKey));
    // Provider stands in the prefix because one class serves several services; this is also the
    // adapter that asks for the error body to be trimmed.
    if (r.status != 200) return core::fail(statusError(Provider, r, true, APIKey));
    return TTSResult{std::move(r.body), "mp3", 0, 0};
}

// The answer is built up in steps: a status other than 200 leaves it not connected, 200 makes it
// connected, and a readable model list fills in the rest. A server that answers 200 with a body
// that cannot be decoded still counts as connected, with ModelLoaded and BackendType left at their
// defaults.
core::Result<TTSHealth> OpenAICompatibleTTSAdapter::Health(const std::shared_ptr<core::Context>& ctx) const {
    // OpenAI's own API without a key is unavailable without asking it; a
    // server of the same protocol elsewhere (a local model) may need none.
    if (APIKey.empty() && net::origin(Endpoint) == net::origin(detail::kOpenAIEndpoint)) return TTSHealth{};
    auto http = healthGet(Endpoint + "/v1/models");
    if (!APIKey.empty()) http.headers.emplace_back("Authorization", "Bearer " + APIKey);
    auto r = TRY(call(ctx, http, Provider, "health check failed", APIKey));
    TTSHealth h;
    if (r.status != 200) return h;
    h.Connected = true;
    auto doc = detail::decodeObject(r.body, {{"data", "ids"}});
    if (!doc) return h;
    // Any listed model will do: {"data":[{"id":"tts-1"}]} gives true, an empty list false. Whether
    // ModelID is among them is not checked.
    h.ModelLoaded = !(*doc)["data"].ids.empty();
    h.BackendType = Provider;
    return h;
}

// ---- Sonra ----

namespace {

// The content type travels with the audio because detectAudioFormat needs it once the response
// itself is gone.
struct Download {
    std::string audio;
    std::string contentType;
};

// GET of a pre-signed link: no headers of ours (the link carries its own
// authorisation), 60 seconds at most.
core::Result<Download> downloadPresignedAudio(const std::shared_ptr<core::Context>& ctx, const std::string& url) {
    // The derived context adds the 60 seconds to whatever limit the caller has. A null context is
    // replaced first, since withTimeout is called on it.
    auto dctx = (ctx ? ctx : core::Context::background())->withTimeout(kDownloadTimeout);
    auto r = net::send(dctx, makeRequest("GET", url));
    // Ends the derived context as soon as the exchange is over, on success and failure alike,
    // rather than leaving it until its 60 seconds run out. The response is already held in `r`.
    dctx->cancel();
    if (!r) return core::fail(core::Error::wrap("download failed", r.error()));
    // Reports the status alone and leaves the body out, unlike statusError.
    if (r->status != 200)
        return core::fail(core::Error("download HTTP " + std::to_string(r->status), failure::httpStatusCode(r->status)));
    return Download{std::move(r->body), r->header("Content-Type")};
}

}  // namespace

// Works in two exchanges: the service replies with JSON that holds a link, and a second request
// fetches the audio from it. Length and profile are checked before the first one, so bad input
// costs no call. Both exchanges run under the caller's context.
core::Result<TTSResult> SonraAdapter::Generate(const std::shared_ptr<core::Context>& ctx, TTSRequest req) const {
    if (req.Text.size() > kSonraMaxText)
        return core::fail("sonra: text exceeds " + std::to_string(kSonraMaxText) + " character limit (" +
                          std::to_string(req.Text.size()) + " chars)");
    auto [provider, voiceID] = parseSonraProfileID(req.ProfileID);
    // Both halves are needed, so "voice", ":voice" and "provider:" are all refused, and the error
    // quotes the ID as it was given.
    if (provider.empty() || voiceID.empty())
        return core::fail("sonra: invalid profile ID " + core::quote(req.ProfileID) + " (expected provider:voiceId)");
    core::JsonWriter w;
    w.beginObject();
    w.member("text", req.Text);
    w.member("provider", provider);
    w.member("providerVoiceId", voiceID);
    w.member("mode", "text");
    w.endObject();
    auto http = jsonPost(Endpoint + "/v1/synthesize", w.take());
    http.headers.emplace_back("Authorization", "Bearer " + APIKey);
    auto r = TRY(call(ctx, http, "sonra", "request failed", APIKey));
    if (r.status != 200) return core::fail(statusError("sonra", r, false, APIKey));
    auto doc = detail::decodeObject(r.body, {{"jobId", "string"},
                                              {"status", "string"},
                                              {"audioUrl", "string"},
                                              {"fileSizeBytes", "number"},
                                              {"durationMs", "number"},
                                              {"latencyMs", "number"},
                                              {"provider", "string"},
                                              {"voiceName", "string"},
                                              {"createdAt", "string"}});
    if (!doc) return core::fail(core::Error::wrap("sonra: decode response", doc.error()));
    // These are references into `doc`, which has to stay alive and unchanged until the end of the
    // method; audioURL is still read after the download.
    const std::string& jobID = (*doc)["jobId"].str;
    const std::string& status = (*doc)["status"].str;
    const std::string& audioURL = (*doc)["audioUrl"].str;
    // Tested before the link, so an unfinished job is reported with its status rather than as a
    // missing audioUrl. There is no polling: any status but "completed" ends the call, and the job
    // ID in the message lets the job be traced.
    if (status != "completed")
        return core::fail("sonra: synthesis not completed (status=" + core::quote(status) + ", jobId=" + jobID + ")");
    if (audioURL.empty()) return core::fail("sonra: response missing audioUrl (jobId=" + jobID + ")");
    auto dl = downloadPresignedAudio(ctx, audioURL);
    // The steps add up in the message: a 403 on the link reads "sonra: download audio: download
    // HTTP 403".
    if (!dl) return core::fail(core::Error::wrap("sonra: download audio", dl.error()));
    TTSResult out;
    out.Audio = std::move(dl->audio);
    out.Format = detectAudioFormat(dl->contentType, audioURL);
    // Milliseconds become seconds, so 2500 gives 2.5. If the field is absent, Duration keeps its
    // default instead of being set from a number that was not sent.
    if ((*doc)["durationMs"].present) out.Duration = (*doc)["durationMs"].number / 1000.0;
    return out;
}

core::Result<TTSHealth> SonraAdapter::Health(const std::shared_ptr<core::Context>& ctx) const {
    if (APIKey.empty()) return TTSHealth{};  // hosted: no key, no request
    auto http = healthGet(Endpoint + "/v1/media/usage");
    http.headers.emplace_back("Authorization", "Bearer " + APIKey);
    auto r = TRY(call(ctx, http, "sonra", "health check failed", APIKey));
    TTSHealth h;
    // Any other status, such as 401 for a rejected key, returns the default health without an
    // error; only a failed exchange is one.
    if (r.status == 200) {
        h.Connected = true;
        h.BackendType = "sonra";
    }
    return h;
}

}  // namespace speech
