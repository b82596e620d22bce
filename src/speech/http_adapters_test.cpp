/*
 * Tests the speech adapters end to end by running them against in-process fake HTTP servers and
 * comparing both the request received and the result returned. A test registers handlers on a
 * FakeService, starts it, builds an adapter through make() with the fake's base URL, then calls
 * Generate or Health. Handlers capture local variables by reference, so a test changes the next
 * answer by assigning those variables before the call. Recorded calls show which method, target,
 * headers and body went out, and their count shows when a request was refused before sending. The
 * last test covers factory defaults and lookup tables without any server.
 */
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "net/http.h"
#include "speech/adapters.h"
#include "failure/classify.h"
#include "support/speech_fakes.h"

namespace {

using namespace std::chrono_literals;
using speechtest::Call;
using speechtest::FakeService;

// Sets an environment variable for one scope.
using speechtest::ScopedEnv;

// Every default base URL of this test binary points at a closed loopback port,
// so an adapter built without an endpoint can never reach a hosted service.
const bool kDefaultsClosed = [] {
    // The last argument of setenv is 0, so a variable that is already set when the binary starts
    // keeps its value.
    for (const char* name : {"ZARNO_TTS_VOICEBOX_ENDPOINT", "ZARNO_TTS_KITTENTTS_ENDPOINT",
                             "ZARNO_TTS_ELEVENLABS_ENDPOINT", "ZARNO_TTS_SONRA_ENDPOINT", "ZARNO_TTS_OPENAI_ENDPOINT"})
        ::setenv(name, speechtest::closedURL().c_str(), 0);
    // The value itself carries nothing; the initialiser exists for its side effect, which runs
    // during static initialisation, before main starts the tests.
    return true;
}();

// EXPECT is used because the fatal ASSERT macros only work in functions returning void. A factory
// error is therefore recorded as a test failure and a null adapter is handed back.
speech::AdapterPtr make(const std::string& provider, const std::string& endpoint, const std::string& key = "") {
    auto a = speech::NewTTSAdapter(provider, endpoint, key);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : nullptr;
}

// One fake per protocol family, strict about the content type of JSON bodies.
void serveSpeech(FakeService& f) {
    // The handlers still refer to this object after serveSpeech has returned, so clips() must hand
    // out something that outlives the fake.
    const auto& c = speechtest::clips();
    // Handlers copy this lambda by value, since the local variable is gone by the time a request
    // arrives. It returns false once it has set 415, and the caller then leaves the body empty.
    auto json = [](const httplib::Request& r, httplib::Response& w) {
        // The comparison is exact: "application/json; charset=utf-8" would be answered with 415
        // too.
        if (r.get_header_value("Content-Type") != "application/json") {
            w.status = 415;
            return false;
        }
        return true;
    };
    // Both voicebox and kittentts post to this path; their cases differ in the JSON body and in
    // the expected sample rate, not in the audio served.
    f.post("/generate", [&, json](const httplib::Request& r, httplib::Response& w) {
        if (json(r, w)) w.set_content(c.wav, "audio/wav");
    });
    // The pattern needs at least one character after the last slash, so a request with an empty
    // voice does not match it.
    f.post(R"(/v1/text-to-speech/.+)", [&, json](const httplib::Request& r, httplib::Response& w) {
        if (json(r, w)) w.set_content(c.mp3WithID3, "audio/mpeg");
    });
    f.post("/v1/audio/speech", [&, json](const httplib::Request& r, httplib::Response& w) {
        if (json(r, w)) w.set_content(c.mp3Plain, "audio/mpeg");
    });
}

// Table test of the wire format. The bodies are compared as whole strings, so key order, escaping
// and omitted fields all count, and a change to any of them in an adapter needs a matching change
// here.
TEST(HttpAdapters, RequestsMatchEachServiceProtocolAndReturnItsAudio) {
    FakeService f;
    serveSpeech(f);
    f.start();
    const auto& clips = speechtest::clips();
    struct Case {
        std::string name, provider, key;
        speech::TTSRequest req;
        std::string target, body;
        // Only the headers listed for a case are compared; an empty list makes no claim about
        // credentials.
        std::vector<std::pair<std::string, std::string>> headers;  // "<absent>": not sent
        std::string audio, format;
        int rate;
    };
    // Request fields that a protocol has no place for are dropped: the openai case passes language
    // "fr" and instruct "x", and neither shows in its body. With the source key "mlx:dia:extra"
    // the middle part, "dia", selects mlx-community/Dia-1.6B even though the provider "mystery" is
    // no known name. The expected rate of 22050 for elevenlabs agrees with
    // output_format=mp3_22050_32 in its target, while a rate of 0 is what the adapters return
    // where the table expects no known rate.
    const std::vector<Case> cases = {
        {"voicebox with instruct", "voicebox", "", {"Hello <there>", "p1", "en", "calm", ""}, "/generate",
         R"({"text":"Hello \u003cthere\u003e","profile_id":"p1","language":"en","instruct":"calm"})",
         {{"Authorization", "<absent>"}}, clips.wav, "wav", 0},
        {"voicebox keeps an empty language, drops an empty instruct", "voicebox", "ignored", {"Hi", "p1", "", "", ""},
         "/generate", R"({"text":"Hi","profile_id":"p1","language":""})", {{"Authorization", "<absent>"}}, clips.wav,
         "wav", 0},
        {"kittentts", "kittentts", "", {"Hi", "expr-voice-2-f", "en", "loud", ""}, "/generate",
         R"({"text":"Hi","voice":"expr-voice-2-f","speed":1})", {}, clips.wav, "wav", 24000},
        {"elevenlabs voice is one escaped segment", "elevenlabs", "el-key", {"Hi", "voice/id 1", "", "", ""},
         "/v1/text-to-speech/voice%2Fid%201?output_format=mp3_22050_32",
         R"({"text":"Hi","model_id":"eleven_multilingual_v2"})", {{"xi-api-key", "el-key"}}, clips.mp3WithID3, "mp3",
         22050},
        {"elevenlabs sends an empty key", "elevenlabs", "", {"Hi", "v", "", "", ""},
         "/v1/text-to-speech/v?output_format=mp3_22050_32", R"({"text":"Hi","model_id":"eleven_multilingual_v2"})",
         {}, clips.mp3WithID3, "mp3", 22050},
        {"openai with key", "openai", "sk-1", {"Hi", "alloy", "fr", "x", ""}, "/v1/audio/speech",
         R"({"model":"tts-1","input":"Hi","voice":"alloy","response_format":"mp3"})",
         {{"Authorization", "Bearer sk-1"}}, clips.mp3Plain, "mp3", 0},
        {"local model server without key", "kokoro", "", {"Hi", "af_heart", "", "", ""}, "/v1/audio/speech",
         R"({"model":"prince-canuma/Kokoro-82M","input":"Hi","voice":"af_heart","response_format":"mp3"})",
         {{"Authorization", "<absent>"}}, clips.mp3Plain, "mp3", 0},
        {"source key picks the model", "mystery", "", {"Hi", "v", "", "", "mlx:dia:extra"}, "/v1/audio/speech",
         R"({"model":"mlx-community/Dia-1.6B","input":"Hi","voice":"v","response_format":"mp3"})", {},
         clips.mp3Plain, "mp3", 0},
        {"unknown source key keeps the default model", "kokoro", "", {"Hi", "v", "", "", "mlx:nothing"},
         "/v1/audio/speech",
         R"({"model":"prince-canuma/Kokoro-82M","input":"Hi","voice":"v","response_format":"mp3"})", {},
         clips.mp3Plain, "mp3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One fake serves the whole table and its call list keeps growing, so each case measures
        // from its own starting count.
        const std::size_t before = f.calls().size();
        auto a = make(c.provider, f.base(), c.key);
        auto r = a->Generate(core::Context::background(), c.req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Audio, c.audio);
        EXPECT_EQ(r->Format, c.format);
        EXPECT_EQ(r->SampleRate, c.rate);
        auto calls = f.calls();
        // Exactly one new call proves that the adapter neither retried nor sent a probe first. It
        // is fatal because back() below would otherwise look at another case's request.
        ASSERT_EQ(calls.size(), before + 1);
        const Call& got = calls.back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.header("Content-Type"), "application/json");
        for (const auto& [k, v] : c.headers) EXPECT_EQ(got.header(k), v) << k;
    }
}

// Checks the exact error texts, because they reach people: the service's own words are kept, but
// trimmed, limited in length and stripped of the key.
TEST(HttpAdapters, FailuresReadAsTheServiceSaidWithoutSecrets) {
    FakeService f;
    // Read by the /generate handler at request time. Generate is synchronous, so assigning it
    // between calls is enough to switch the answer.
    std::string mode;
    // 4100 bytes in total, which puts "TAIL" just past the 4096 bytes that an error message may
    // quote.
    const std::string longBody = std::string(4096, 'e') + "TAIL";
    f.post("/generate", [&](const httplib::Request&, httplib::Response& w) {
        if (mode == "long-error") {
            w.status = 500;
            w.set_content(longBody, "text/plain");
        } else if (mode == "huge") {
            // 60 << 20 is 62914560 bytes, more than the 52428800 that the adapter is expected to
            // keep.
            w.set_content(std::string(60 << 20, 'a'), "audio/wav");
        }
    });
    f.post("/v1/audio/speech", [&](const httplib::Request&, httplib::Response& w) {
        w.status = 400;
        // The surrounding blanks and the newline test trimming, and the echoed key tests
        // redaction. The key has to equal the one passed to make() below for the replacement to
        // apply.
        w.set_content("  Incorrect API key provided: sk-secret-1  \n", "text/plain");
    });
    f.get("/health", [&](const httplib::Request&, httplib::Response& w) { w.set_content("<html>", "text/html"); });
    f.post("/v1/synthesize", [&](const httplib::Request&, httplib::Response& w) {
        // jobId is a number here on purpose, where the adapter expects a string.
        w.set_content("{\"jobId\": 7}", "application/json");
    });
    f.start();
    const auto ctx = core::Context::background();

    mode = "long-error";
    auto r = make("voicebox", f.base())->Generate(ctx, {"Hi", "p", "en", "", ""});
    ASSERT_FALSE(r);
    // The quoted body stops after 4096 characters, so "TAIL" is missing and no mark shows the cut.
    EXPECT_EQ(r.error().message(), "voicebox: HTTP 500: " + std::string(4096, 'e'));

    mode = "huge";
    r = make("voicebox", f.base())->Generate(ctx, {"Hi", "p", "en", "", ""});
    ASSERT_TRUE(r) << r.error().message();
    // An oversized body is cut at 50 << 20 = 52428800 bytes and still counts as success, with no
    // error to tell the caller.
    EXPECT_EQ(r->Audio.size(), 52428800u);

    r = make("openai", f.base(), "sk-secret-1")->Generate(ctx, {"Hi", "alloy", "", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "openai: HTTP 400: Incorrect API key provided: [redacted]");

    auto h = make("voicebox", f.base())->Health(ctx);
    ASSERT_FALSE(h);
    // rfind with position 0 is a starts-with test. The parser's own wording after the prefix is
    // left open.
    EXPECT_EQ(h.error().message().rfind("voicebox: decode health: ", 0), 0u) << h.error().message();

    // The profile ID has the provider:voice form, so it passes the check made before sending and
    // the call gets as far as decoding the reply.
    r = make("sonra", f.base(), "k")->Generate(ctx, {"Hi", "eleven:v1", "", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sonra: decode response: json: cannot unmarshal number into field jobId of type string");

    // Neither source offers a model: the provider name has no default and "nocolon" has no second
    // part. The unchanged call count shows that the adapter gives up before sending anything.
    const std::size_t before = f.calls().size();
    r = make("no-such-model-server", f.base())->Generate(ctx, {"Hi", "v", "", "", "nocolon"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no-such-model-server: no model configured");
    EXPECT_EQ(f.calls().size(), before);
}

// Health separates three outcomes: a server that is up, a server that answers but is not usable,
// and no answer at all. The first two come back as a TTSHealth value, the last as an error.
TEST(HttpAdapters, HealthReportsWhatEachBackendAnswers) {
    FakeService f;
    int status = 200;
    std::string body;
    // All four paths share one status and one body, so the path recorded in the call, not the
    // answer, tells which endpoint an adapter chose.
    for (const char* path : {"/health", "/v1/user", "/v1/models", "/v1/media/usage"})
        f.get(path, [&](const httplib::Request&, httplib::Response& w) {
            w.status = status;
            w.set_content(body, "application/json");
        });
    f.start();
    struct Case {
        std::string provider, key;
        int status;
        std::string body;
        speech::TTSHealth want;
        std::string path, header, headerValue;
    };
    // A 503 from voicebox still counts as connected, only without a model, whereas 401, 403 and
    // 404 from the other services are expected to equal a default TTSHealth. For the model-list
    // services, a non-empty data array means loaded, an empty one means connected but not loaded,
    // and a body that is not JSON leaves the backend type empty as well.
    const std::vector<Case> cases = {
        {"voicebox", "", 200, R"({"model_loaded":true,"model_size":"1.7B","gpu_type":"cuda","backend_type":"qwen"})",
         {true, true, "1.7B", "cuda", "qwen"}, "/health", "", ""},
        {"voicebox", "", 503, "{}", {true, false, "", "", ""}, "/health", "", ""},
        {"kittentts", "", 200, R"({"model_loaded":true,"model_name":"nano"})", {true, true, "", "", "kittentts"},
         "/health", "", ""},
        {"elevenlabs", "el", 200, "{}", {true, false, "", "", ""}, "/v1/user", "xi-api-key", "el"},
        {"elevenlabs", "el", 401, "{}", {}, "/v1/user", "xi-api-key", "el"},
        {"openai", "sk", 200, R"({"data":[{"id":"tts-1"}]})", {true, true, "", "", "openai"}, "/v1/models",
         "Authorization", "Bearer sk"},
        {"kokoro", "", 200, R"({"data":[]})", {true, false, "", "", "kokoro"}, "/v1/models", "Authorization",
         "<absent>"},
        {"openai", "", 200, "not json", {true, false, "", "", ""}, "/v1/models", "", ""},
        {"openai", "", 404, "{}", {}, "/v1/models", "", ""},
        {"sonra", "sk-s", 200, "{}", {true, false, "", "", "sonra"}, "/v1/media/usage", "Authorization",
         "Bearer sk-s"},
        {"sonra", "sk-s", 403, "{}", {}, "/v1/media/usage", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + std::to_string(c.status) + " " + c.body);
        status = c.status;
        body = c.body;
        auto h = make(c.provider, f.base(), c.key)->Health(core::Context::background());
        // Even the rows with status 401, 403, 404 and 503 must yield a value; an HTTP error status
        // is an answer, not a failed check.
        ASSERT_TRUE(h) << h.error().message();
        EXPECT_EQ(h->Connected, c.want.Connected);
        EXPECT_EQ(h->ModelLoaded, c.want.ModelLoaded);
        EXPECT_EQ(h->ModelSize, c.want.ModelSize);
        EXPECT_EQ(h->GPUType, c.want.GPUType);
        EXPECT_EQ(h->BackendType, c.want.BackendType);
        const Call got = f.calls().back();
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.target, c.path);
        // Rows with an empty header name skip this check, because they test the status or body
        // handling alone.
        if (!c.header.empty()) {
            EXPECT_EQ(got.header(c.header), c.headerValue);
        }
    }

    // With nothing listening there is no status to report, so Health returns an error that names
    // the method, the URL and the cause.
    const std::string closed = speechtest::closedURL();
    auto h = make("voicebox", closed)->Health(core::Context::background());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "voicebox: health check failed: GET " + closed + "/health: connect: connection refused");
}

// Generate makes two requests here: a POST that returns JSON with an audio link, then a GET of
// that link. The two fakes stand for separate hosts, so each one's call list and header checks
// cover only its own step.
TEST(HttpAdapters, SonraSynthesisesThenDownloadsWithoutCredentials) {
    const auto& clips = speechtest::clips();
    FakeService files;
    // fileStatus, fileType and answer are set per case before the call and read by the handlers
    // when the requests come in.
    int fileStatus = 200;
    std::string fileType;
    files.get(R"(/files/.*)", [&](const httplib::Request& r, httplib::Response& w) {
        // A pre-signed link carries its own authorisation: ours must not follow.
        if (r.has_header("Authorization") || r.get_param_value("X-Amz-Signature") != "sig") {
            w.status = 403;
            return;
        }
        w.status = fileStatus;
        w.set_content(clips.mp3WithID3, fileType.c_str());
    });
    files.start();
    FakeService sonra;
    std::string answer;
    sonra.post("/v1/synthesize", [&](const httplib::Request& r, httplib::Response& w) {
        if (r.get_header_value("Content-Type") != "application/json") w.status = 415;
        else w.set_content(answer, "application/json");
    });
    sonra.start();
    // duration is pasted in without quotes, so "1234" becomes a JSON number and "null" a JSON
    // null. An empty url gives an empty string, not an absent field.
    auto reply = [&](const std::string& status, const std::string& url, const std::string& duration) {
        return R"({"jobId":"j1","status":")" + status + R"(","audioUrl":")" + url +
               R"(","fileSizeBytes":10,"durationMs":)" + duration +
               R"(,"latencyMs":5,"provider":"eleven","voiceName":"V","createdAt":"2026-01-01T00:00:00Z"})";
    };
    // The upper-case extension and the query after it check that the format is read from the path
    // alone and without regard to case.
    const std::string wavURL = files.base() + "/files/a.WAV?X-Amz-Signature=sig";
    const std::string mp3URL = files.base() + "/files/a.mp3?X-Amz-Signature=sig";
    struct Case {
        std::string name, answer, contentType;
        int fileStatus;
        std::string wantErr, wantFormat;
        double wantDuration;
    };
    // The same MP3 bytes are served in every row, so the expected format follows from the headers
    // and the link, never from the content. Milliseconds become seconds, 1234 giving 1.234, and a
    // null duration gives 0. The status must match "completed" exactly, which is why "Completed"
    // is an error.
    const std::vector<Case> cases = {
        {"content type wins over the link", reply("completed", wavURL, "1234"), "audio/mpeg", 200, "", "mp3", 1.234},
        {"link decides without a content type", reply("completed", wavURL, "null"), "", 200, "", "wav", 0},
        {"undetermined is mp3", reply("completed", mp3URL, "null"), "application/octet-stream", 200, "", "mp3", 0},
        {"status in another case", reply("Completed", mp3URL, "1"), "", 200,
         R"(sonra: synthesis not completed (status="Completed", jobId=j1))", "", 0},
        {"no link", reply("completed", "", "1"), "", 200, "sonra: response missing audioUrl (jobId=j1)", "", 0},
        {"download refused", reply("completed", mp3URL, "1"), "", 404, "sonra: download audio: download HTTP 404", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        fileType = c.contentType;
        fileStatus = c.fileStatus;
        auto r = make("sonra", sonra.base(), "sk-sonra")->Generate(core::Context::background(),
                                                                     {"Hi", "eleven:v:1", "", "", ""});
        // The synthesis request is checked before the result, since the rows that end in an error
        // must have sent it correctly too.
        const Call got = sonra.calls().back();
        EXPECT_EQ(got.target, "/v1/synthesize");
        EXPECT_EQ(got.header("Authorization"), "Bearer sk-sonra");
        // The profile ID "eleven:v:1" is split at its first colon only: "eleven" is the provider
        // and "v:1" stays whole as the voice.
        EXPECT_EQ(got.body, R"({"text":"Hi","provider":"eleven","providerVoiceId":"v:1","mode":"text"})");
        if (!c.wantErr.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.wantErr);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Audio, clips.mp3WithID3);
        EXPECT_EQ(r->Format, c.wantFormat);
        EXPECT_DOUBLE_EQ(r->Duration, c.wantDuration);
    }

    // A failed download names the link without its signature.
    const std::string closed = speechtest::closedURL();
    // The synthesis step succeeds and the link leads to a closed port, so the failure comes from
    // the download. The expected text ends the URL at x.mp3, without the query that holds the
    // signature.
    answer = reply("completed", closed + "/files/x.mp3?X-Amz-Signature=topsecret", "1");
    auto r = make("sonra", sonra.base(), "k")->Generate(core::Context::background(), {"Hi", "a:b", "", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "sonra: download audio: download failed: GET " + closed + "/files/x.mp3: connect: connection refused");

    // Limits checked before any request.
    const std::size_t before = sonra.calls().size();
    answer = reply("completed", mp3URL, "1");
    fileType = "audio/mpeg";
    fileStatus = 200;
    // Exactly 5000 characters are still accepted, and a null context is allowed.
    EXPECT_TRUE(make("sonra", sonra.base(), "k")->Generate(nullptr, {std::string(5000, 'x'), "a:b", "", "", ""}));
    EXPECT_EQ(sonra.calls().size(), before + 1);
    // One character over the limit is refused, and so is a profile ID with no colon or with
    // nothing on either side of it.
    const std::vector<std::pair<speech::TTSRequest, std::string>> refused = {
        {{std::string(5001, 'x'), "a:b", "", "", ""}, "sonra: text exceeds 5000 character limit (5001 chars)"},
        {{"Hi", "nocolon", "", "", ""}, R"(sonra: invalid profile ID "nocolon" (expected provider:voiceId))"},
        {{"Hi", ":v", "", "", ""}, R"(sonra: invalid profile ID ":v" (expected provider:voiceId))"},
        {{"Hi", "p:", "", "", ""}, R"(sonra: invalid profile ID "p:" (expected provider:voiceId))"},
    };
    for (const auto& [req, want] : refused) {
        auto e = make("sonra", sonra.base(), "k")->Generate(nullptr, req);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), want);
    }
    // Still only the one request from the 5000-character text: the four refused ones sent nothing.
    EXPECT_EQ(sonra.calls().size(), before + 1);
}

// Checks that the category comes from the cause carried in the error, such as a status, a deadline
// or a cancellation. The voicebox adapter is used throughout the table because its body holds the
// request text, which lets a row choose its answer.
TEST(HttpAdapters, ErrorsClassifyByTheirRealCause) {
    FakeService f;
    f.post("/generate", [&](const httplib::Request& r, httplib::Response& w) {
        // The text of the request chooses the answer.
        if (r.body.find("slow") != std::string::npos) {
            // Longer than the 1200 ms limit asserted below, so a call that waited for this answer
            // instead of stopping at about 200 ms would fail the test.
            std::this_thread::sleep_for(1500ms);
            w.set_content("late", "audio/wav");
            return;
        }
        for (int code : {429, 503, 401, 400})
            if (r.body.find("code" + std::to_string(code)) != std::string::npos) {
                w.status = code;
                w.set_content("oops", "text/plain");
            }
    });
    f.start();
    const std::string closed = speechtest::closedURL();
    using C = failure::ErrorCategory;
    struct Case {
        std::string name, endpoint, text;
        // Zero means that no deadline is set, not that it has already passed.
        std::chrono::milliseconds deadline;
        bool cancel;
        C want;
        std::string wantText;
    };
    const std::vector<Case> cases = {
        {"closed port", closed, "x", 0ms, false, C::Transient, "connect: connection refused"},
        {"slow past the deadline", f.base(), "slow", 200ms, false, C::Transient, "context deadline exceeded"},
        {"cancelled", f.base(), "slow", 0ms, true, C::Cancelled, "context canceled"},
        {"429", f.base(), "code429", 0ms, false, C::Transient, "voicebox: HTTP 429: oops"},
        {"503 whatever the body says", f.base(), "code503", 0ms, false, C::Transient, "voicebox: HTTP 503: oops"},
        {"401", f.base(), "code401", 0ms, false, C::Configuration, "voicebox: HTTP 401: oops"},
        {"400", f.base(), "code400", 0ms, false, C::Permanent, "voicebox: HTTP 400: oops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets its own context, so a cancelled or expired one cannot affect the next.
        auto ctx = core::Context::background()->withCancel();
        if (c.deadline.count()) ctx = ctx->withTimeout(c.deadline);
        // A jthread joins when it goes out of scope, so a row's canceller has finished before the
        // next row starts. It holds its own copy of the context pointer.
        std::jthread canceller;
        if (c.cancel) canceller = std::jthread([ctx] { std::this_thread::sleep_for(200ms); ctx->cancel(); });
        const auto start = std::chrono::steady_clock::now();
        auto r = make("voicebox", c.endpoint)->Generate(ctx, {c.text, "p", "", "", ""});
        ASSERT_FALSE(r);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
        EXPECT_NE(r.error().message().find(c.wantText), std::string::npos) << r.error().message();
        // Running out of time is Transient, while a deliberate cancel has a category of its own,
        // although both cut off the same slow request.
        EXPECT_EQ(failure::ClassifyError(r.error()), c.want) << r.error().message();
    }

    // A key configured for plain http off this machine is never sent (libcurl
    // would take *.localhost to this machine): the voice's configuration is wrong.
    auto insecure = make("elevenlabs", "http://voices.localhost:" + closed.substr(closed.rfind(':') + 1), "k-secret")
                        ->Generate(core::Context::background(), {"x", "v", "", "", ""});
    ASSERT_FALSE(insecure);
    // The cause is tested by its error code rather than its text, so the wording may change.
    EXPECT_TRUE(insecure.error().is(net::kInsecureCredential)) << insecure.error().message();
    EXPECT_EQ(failure::ClassifyError(insecure.error()), C::Configuration);
    EXPECT_EQ(insecure.error().message().find("k-secret"), std::string::npos);
}

// Covers how the factory picks an adapter type and an endpoint. An empty endpoint falls back to
// the provider's environment variable, and then to a built-in URL when the variable is unset.
TEST(HttpAdapters, FactoryDefaultsAndTables) {
    {
        // The inner block ends this override before the checks that follow it.
        ScopedEnv el("ZARNO_TTS_ELEVENLABS_ENDPOINT", "http://127.0.0.1:9");
        ::unsetenv("ZARNO_TTS_VOICEBOX_ENDPOINT");
        auto vb = std::dynamic_pointer_cast<const speech::VoiceboxAdapter>(make("voicebox", ""));
        ASSERT_TRUE(vb);
        EXPECT_EQ(vb->Endpoint, "http://127.0.0.1:8000");
        auto e = std::dynamic_pointer_cast<const speech::ElevenLabsAdapter>(make("elevenlabs", "", "k"));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Endpoint, "http://127.0.0.1:9");
        EXPECT_EQ(e->APIKey, "k");
        auto given = std::dynamic_pointer_cast<const speech::KittenTTSAdapter>(make("kittentts", "http://h:1/x/"));
        ASSERT_TRUE(given);
        // A given endpoint is stored unchanged, including its trailing slash.
        EXPECT_EQ(given->Endpoint, "http://h:1/x/");
        // A name the factory does not know, here "Kokoro" with a capital, becomes an
        // OpenAI-compatible adapter that keeps the name as given.
        auto other = std::dynamic_pointer_cast<const speech::OpenAICompatibleTTSAdapter>(make("Kokoro", "", "k2"));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->Provider, "Kokoro");
        EXPECT_EQ(other->ModelID, "");  // names match exactly
        EXPECT_EQ(other->APIKey, "k2");
    }
    ::unsetenv("ZARNO_TTS_OPENAI_ENDPOINT");
    // The variable is unset just for these two lookups, which only compare strings, and is pointed
    // back at the closed port right after. "kokoro" shares the default of openai.
    EXPECT_EQ(speech::defaultEndpoint("openai"), "https://api.openai.com");
    EXPECT_EQ(speech::defaultEndpoint("kokoro"), "https://api.openai.com");
    ::setenv("ZARNO_TTS_OPENAI_ENDPOINT", speechtest::closedURL().c_str(), 1);

    // Only the part between the first and second colon is looked up: "x:small:y" looks up "small".
    // A key without a colon, an empty part or a different case gives an empty string.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"mlx:Kokoro-82M", "prince-canuma/Kokoro-82M"}, {"x:small:y", "mlx-community/bark-small"},
        {"small", ""}, {"x:Small", ""}, {"", ""}, {"a:", ""}};
    for (const auto& [k, want] : keys) EXPECT_EQ(speech::resolveModelFromSourceKey(k), want) << k;

    struct Fmt {
        std::string type, url, want;
    };
    // A recognised content type beats the link, and its case and parameters do not matter. With an
    // unrecognised type the link decides, and anything but .wav there, such as a.ogg, ends as mp3.
    for (const auto& c : std::vector<Fmt>{{"audio/mpeg", "https://h/a.wav", "mp3"},
                                          {"", "https://h/A.WAV?x=1", "wav"},
                                          {"Audio/X-WAV; charset=x", "", "wav"},
                                          {"audio/MP3", "", "mp3"},
                                          {"", "", "mp3"},
                                          {"text/plain", "https://h/a.ogg", "mp3"}})
        EXPECT_EQ(speech::detectAudioFormat(c.type, c.url), c.want) << c.type << " " << c.url;
}

}  // namespace
