/*
 * Runs the three image adapters against HTTP servers started inside the test process and compares
 * both sides of each exchange: the requests a server recorded and the result or exact error text
 * the adapter returned. Handlers run on server threads, so the values that switch their answers
 * are atomic or guarded by a mutex. The pure helpers for size, format and Base64 and the factory
 * are tested without a server. The task-based adapter gets a scripted fake that serves one
 * prepared answer per poll, with short intervals to keep the runs quick.
 */
#include "artwork/image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/value.h"
#include "support/image_fakes.h"

namespace {

using namespace std::chrono_literals;
using artwork::ImageRequest;
using imagetest::FakeService;
using imagetest::pictures;
using imagetest::base64;
using imagetest::probeImage;
using Json = nlohmann::json;

// The 30-second limit lets a request that hangs fail its test instead of blocking the whole run.
std::shared_ptr<core::Context> ctx() { return core::Context::background()->withTimeout(30s); }

TEST(ImageAdapters, SizeFormatAndBase64Rules) {
    for (auto [ratio, size] : std::vector<std::pair<std::string, std::string>>{
             {"16:9", "1792x1024"}, {"9:16", "1024x1792"}, {"4:3", "1024x1024"}, {"", "1024x1024"}})
        EXPECT_EQ(artwork::openAISize(ratio), size) << ratio;
    // Covers upper case, a query behind the extension and a URL with no extension at all.
    for (auto [url, format] : std::vector<std::pair<std::string, std::string>>{
             {"https://h/a.JPEG", "jpg"}, {"https://h/a.jpg", "jpg"}, {"https://h/a.jpg?x=1", "png"},
             {"https://h/a.png", "png"}, {"https://h/a", "png"}})
        EXPECT_EQ(artwork::formatFromResultURL(url), format) << url;

    const std::string png = pictures().png;
    EXPECT_EQ(*artwork::decodeBase64(base64(png)), png);
    // Covers empty input, two pads, one pad, no pad, and line breaks both inside and behind a
    // group.
    for (std::string s : {"", "YQ==", "YWI=", "YWJj", "YW\nJj\r\n"}) EXPECT_TRUE(artwork::decodeBase64(s)) << s;
    EXPECT_EQ(*artwork::decodeBase64("YWI="), "ab");
    // Each pair gives the input and the position to be reported. "YWJ" ends inside a group, so its
    // start, 0, is named. "Y===" has a pad in the second place. In "YWI=\n!" the line break after
    // the padding is allowed and the "!" at 5 is not.
    for (auto [bad, at] : std::vector<std::pair<std::string, int>>{
             {"YWJ", 0}, {"Y===", 1}, {"YW=j", 3}, {"YQ==YQ==", 4}, {"YW*j", 2}, {"YWI=\n!", 5}})
        EXPECT_EQ(artwork::decodeBase64(bad).error().message(),
                  "illegal base64 data at input byte " + std::to_string(at))
            << bad;
}

TEST(ImageAdapters, Factory) {
    // No request is made, so the address need not answer. The slash at its end is there to be
    // trimmed.
    auto a = artwork::NewImageAdapter("openai", "http://127.0.0.1:1/", "k");
    ASSERT_TRUE(a);
    EXPECT_EQ(dynamic_cast<const artwork::OpenAIImageAdapter&>(**a).Endpoint, "http://127.0.0.1:1");
    EXPECT_TRUE(dynamic_cast<const artwork::GeminiImageAdapter*>(artwork::NewImageAdapter("gemini", "", "").value().get()));
    EXPECT_EQ(artwork::NewImageAdapter("dalle", "", "").error().message(), "unsupported image provider: \"dalle\"");
    {
        // Must be set before the adapter is made, since the factory reads the variable at that
        // moment. The "/nb" shows that a path within the endpoint is kept.
        imagetest::ScopedEnv env("ZARNO_IMAGE_NANOBANANA_ENDPOINT", "http://127.0.0.1:9/nb");
        auto n = artwork::NewImageAdapter("nanobanana", "", "");
        EXPECT_EQ(dynamic_cast<const artwork::NanoBananaAdapter&>(**n).Endpoint, "http://127.0.0.1:9/nb");
    }
    EXPECT_EQ(artwork::imageAPIKeyEnvVar("gemini"), "GEMINI_API_KEY");
}

TEST(ImageAdapters, OpenAI) {
    FakeService svc;
    // Read by the handler on a server thread while the test changes it between calls, hence
    // atomic. 0 gives a picture, 1 an empty list and 2 an error.
    std::atomic<int> mode{0};
    svc.post("/v1/images/generations", [&](const httplib::Request&, httplib::Response& w) {
        if (mode == 0)
            w.set_content(Json{{"data", {{{"b64_json", base64(pictures().png)}, {"revised_prompt", "a red square"}}}}}.dump(),
                          "application/json");
        else if (mode == 1)
            w.set_content(R"({"data":[]})", "application/json");
        else {
            w.status = 400;
            // The two letters make the cut visible: of these 300 bytes the message keeps 200,
            // which are all 150 "x" and the first 50 "y".
            w.set_content(std::string(150, 'x') + std::string(150, 'y'), "text/plain");
        }
    });
    svc.start();
    artwork::OpenAIImageAdapter a;
    a.Endpoint = svc.base();
    a.APIKey = "sk-test";
    auto r = a.Generate(ctx(), ImageRequest{"a portrait", "16:9", ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ImageData, pictures().png);
    EXPECT_EQ(probeImage(r->ImageData), "png,8,6");
    EXPECT_EQ(r->Format, "png");
    EXPECT_EQ(r->RevisedPrompt, "a red square");
    auto call = svc.calls().at(0);
    EXPECT_EQ(call.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(call.header("Content-Type"), "application/json");
    // Compared as parsed JSON, so the order of the members does not matter. An empty model in the
    // request must arrive as the default name.
    EXPECT_EQ(Json::parse(call.body),
              (Json{{"model", "dall-e-3"}, {"prompt", "a portrait"}, {"n", 1}, {"size", "1792x1024"}, {"response_format", "b64_json"}}));

    mode = 1;
    EXPECT_EQ(a.Generate(ctx(), ImageRequest{"p", "", "m"}).error().message(), "openai returned no images");
    // Recorded calls accumulate over the whole test, so the second request is at index 1.
    EXPECT_EQ(Json::parse(svc.calls().at(1).body)["model"], "m");
    mode = 2;
    EXPECT_EQ(a.Generate(ctx(), ImageRequest{"p", "", ""}).error().message(),
              "openai images API 400: " + std::string(150, 'x') + std::string(50, 'y') + "...");
}

TEST(ImageAdapters, GeminiKeepsItsKeyOutOfErrors) {
    // Holds letters and hyphens alone, so escaping leaves it unchanged and it can be compared
    // directly with the recorded target.
    const std::string key = "AIza-secret-key";
    FakeService svc;
    std::atomic<bool> fail{false};
    // The pattern takes any single path segment, so the handler answers for whichever model is
    // asked for. The recorded target is what proves the default model name.
    svc.post(R"(/v1beta/models/([^/]+))", [&](const httplib::Request&, httplib::Response& w) {
        if (fail) {
            w.status = 403;
            // The server echoes the key, as a real service might, to prove that it is cut out of
            // quoted answers as well.
            w.set_content("key " + key + " is not valid", "text/plain");
            return;
        }
        w.set_content(Json{{"predictions", {{{"bytesBase64Encoded", base64(pictures().jpeg)}, {"mimeType", "image/jpeg"}}}}}.dump(),
                      "application/json");
    });
    svc.start();
    artwork::GeminiImageAdapter a;
    a.Endpoint = svc.base();
    a.APIKey = key;
    auto r = a.Generate(ctx(), ImageRequest{"a portrait", "16:9", ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ImageData, pictures().jpeg);
    EXPECT_EQ(probeImage(r->ImageData), "mjpeg,10,4");
    EXPECT_EQ(r->Format, "jpg");
    auto call = svc.calls().at(0);
    EXPECT_EQ(call.target, "/v1beta/models/imagen-3.0-generate-002:predict?key=" + key);
    EXPECT_EQ(Json::parse(call.body), (Json{{"instances", {{{"prompt", "a portrait"}}}}, {"parameters", {{"sampleCount", 1}}}}));

    fail = true;
    auto bad = a.Generate(ctx(), ImageRequest{"p", "", ""});
    EXPECT_EQ(bad.error().message(), "gemini imagen API 403: key [redacted] is not valid");
    // Here the connection itself fails, so the error text is made by the HTTP client from the
    // request URL, whose query holds the key. The address must show and the key must not.
    a.Endpoint = speechtest::closedURL();
    auto down = a.Generate(ctx(), ImageRequest{"p", "", ""});
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message().starts_with("gemini imagen request: POST http://127.0.0.1:"));
    EXPECT_EQ(down.error().message().find(key), std::string::npos) << down.error().message();
}

// A NanoBanana service: submit answers a task, the record answers from a
// script (one entry per poll, the last repeated), files are served under /files.
struct NanoFake {
    FakeService svc;
    // Guards the script, the poll counter and the submit answer, which the handlers use on server
    // threads.
    std::mutex mu;
    std::vector<std::string> script;
    // Counts record requests and also selects the script entry to serve. A test that wants a new
    // script read from its start has to set it back to 0.
    std::size_t polls = 0;
    std::string file = pictures().jpeg;
    std::string submitted = R"({"code":200,"msg":"ok","data":{"taskId":"t-1"}})";

    // The handlers capture `this`, so an object of this type must stay where it was built. The
    // routes are registered before the server starts.
    NanoFake() {
        auto submit = [this](const httplib::Request&, httplib::Response& w) {
            std::lock_guard lock(mu);
            w.set_content(submitted, "application/json");
        };
        svc.post("/api/v1/nanobanana/generate", submit);
        svc.post("/api/v1/nanobanana/generate-2", submit);
        svc.post("/api/v1/nanobanana/generate-pro", submit);
        svc.get("/api/v1/nanobanana/record-info", [this](const httplib::Request&, httplib::Response& w) {
            std::lock_guard lock(mu);
            // Past the end the last entry repeats: with six entries, a seventh poll takes min(6,
            // 5) = 5. The script needs at least one entry, because `at` throws on an empty one.
            const std::string& body = script.at(std::min(polls, script.size() - 1));
            ++polls;
            // A marker rather than a body: it makes the server answer with status 500 and a page
            // that is not JSON.
            if (body == "500") {
                w.status = 500;
                w.set_content("<html>busy</html>", "text/html");
                return;
            }
            w.set_content(body, "application/json");
        });
        svc.get(R"(/files/(.+))", [this](const httplib::Request&, httplib::Response& w) {
            w.set_content(file, "application/octet-stream");
        });
        svc.start();
    }
    // Builds the record of a finished task whose picture is at `url`.
    std::string done(const std::string& url) {
        return Json{{"code", 200}, {"data", {{"successFlag", 1}, {"response", {{"resultImageUrl", url}}}}}}.dump();
    }
    artwork::NanoBananaAdapter adapter() {
        artwork::NanoBananaAdapter a;
        a.Endpoint = svc.base();
        a.APIKey = "nb-key";
        // Ten milliseconds keeps a script of several polls quick, while the five-second limit
        // leaves room for a slow machine.
        a.PollInterval = 10ms;
        a.PollTimeout = 5s;
        return a;
    }
};

// The submit answer's members are matched exactly first, then without regard
// to case, also inside "data"; a wrong type names the nested field.
TEST(ImageAdapters, NanoBananaSubmitAnswerDecoding) {
    struct Case {
        std::string answer, error;  // error empty: the task t-2 is polled
    } cases[] = {
        {R"({"CODE":200,"Data":{"TASKID":"t-2"}})", ""},
        {R"({"code":200,"data":{"taskId":"t-9","TaskId":"t-2"}})", ""},
        {R"({"code":200,"data":{"taskId":5}})",
         "parse nanobanana response: json: cannot unmarshal number 5 into field data.taskId of type string"},
        {R"({"code":"200","data":{"taskId":"t-2"}})",
         "parse nanobanana response: json: cannot unmarshal string into field code of type int"},
        {R"({"code":200,"data":[]})",
         "parse nanobanana response: json: cannot unmarshal array into field data of type object"},
    };
    // A fresh service per case starts the call list and the poll counter at zero. In the case with
    // both "taskId" and "TaskId", the later member wins, so t-2 is expected.
    for (const auto& c : cases) {
        NanoFake nb;
        nb.submitted = c.answer;
        nb.script = {nb.done(nb.svc.base() + "/files/p.png")};
        auto a = nb.adapter();
        auto r = a.Generate(ctx(), ImageRequest{"a portrait", "", ""});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.answer << ": " << r.error().message();
            // Call 0 is the submit, so call 1 is the first poll. Its query shows which task id was
            // read from the answer.
            EXPECT_EQ(nb.svc.calls().at(1).target, "/api/v1/nanobanana/record-info?taskId=t-2") << c.answer;
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().message(), c.error) << c.answer;
        }
    }
}

TEST(ImageAdapters, NanoBananaSubmitsPollsPastGarbageAndDownloads) {
    NanoFake nb;
    const std::string url = nb.svc.base() + "/files/portrait.JPEG";
    // Five answers that must not end the loop: text that is not JSON, a server error, a flag of
    // the wrong type, null data and a task still running. The sixth ends it.
    nb.script = {"not json", "500", R"({"code":200,"data":{"successFlag":"soon"}})", R"({"code":200,"data":null})",
                 R"({"code":200,"data":{"successFlag":0}})", nb.done(url)};
    auto a = nb.adapter();
    auto r = a.Generate(ctx(), ImageRequest{"a portrait", "4:3", ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ImageData, pictures().jpeg);
    EXPECT_EQ(r->Format, "jpg");
    EXPECT_EQ(nb.polls, 6u);
    auto calls = nb.svc.calls();
    // One submit, six polls and one download.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0].target, "/api/v1/nanobanana/generate");
    EXPECT_EQ(Json::parse(calls[0].body),
              (Json{{"prompt", "a portrait"}, {"numImages", 1}, {"type", "TEXTTOIAMGE"}, {"image_size", "4:3"}}));
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer nb-key");
    EXPECT_EQ(calls[1].target, "/api/v1/nanobanana/record-info?taskId=t-1");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer nb-key");
    EXPECT_EQ(calls[7].target, "/files/portrait.JPEG");
    // The key goes to the service's own endpoints and must not reach the host of the picture.
    EXPECT_EQ(calls[7].header("Authorization"), "<absent>");

    // The other two models' paths and bodies; a query after ".jpg" keeps png.
    nb.script = {nb.done(nb.svc.base() + "/files/p.jpg?sig=abc")};
    r = a.Generate(ctx(), ImageRequest{"p", "", "nanobanana-2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Format, "png");
    calls = nb.svc.calls();
    // Eight calls were made before, so this submit is number 8. Its poll and download are 9 and
    // 10, which puts the next submit at 11.
    EXPECT_EQ(calls[8].target, "/api/v1/nanobanana/generate-2");
    EXPECT_EQ(Json::parse(calls[8].body), (Json{{"prompt", "p"}, {"imageUrls", Json::array()}, {"aspectRatio", "1:1"},
                                                {"resolution", "1K"}, {"googleSearch", false}, {"outputFormat", "png"}}));
    ASSERT_TRUE(a.Generate(ctx(), ImageRequest{"p", "", "nanobanana-pro"}));
    calls = nb.svc.calls();
    EXPECT_EQ(calls[11].target, "/api/v1/nanobanana/generate-pro");
    EXPECT_EQ(Json::parse(calls[11].body), (Json{{"prompt", "p"}, {"numImages", 1}, {"type", "TEXTTOIAMGE"}}));
}

TEST(ImageAdapters, NanoBananaFailures) {
    NanoFake nb;
    auto a = nb.adapter();
    // Runs one full Generate with the given script and returns its error text, or "ok". The
    // counter is reset so that the script is read from its first entry.
    auto message = [&](std::vector<std::string> script) {
        {
            std::lock_guard lock(nb.mu);
            nb.script = std::move(script);
            nb.polls = 0;
        }
        auto r = a.Generate(ctx(), ImageRequest{"p", "", ""});
        return r ? std::string("ok") : r.error().message();
    };
    EXPECT_EQ(message({R"({"code":200,"data":{"successFlag":2,"errorMessage":"bad prompt"}})"}),
              "nanobanana task creation failed: bad prompt");
    EXPECT_EQ(message({R"({"code":200,"data":{"successFlag":3,"errorMessage":"gpu"}})"}),
              "nanobanana generation failed: gpu");
    EXPECT_EQ(message({R"({"code":200,"data":{"successFlag":1}})"}), "nanobanana task t-1 completed but no resultImageUrl");

    // The result link is a credential: neither its query nor its path shows.
    const std::string secretPath = "/files/secret-object.png?X-Amz-Signature=deadbeef";
    // The fake has no route for this path, so the download gets a 404. The expected text holds the
    // status and nothing of the link.
    EXPECT_EQ(message({nb.done(nb.svc.base() + "/nothing-here?sig=deadbeef")}), "download image 404");
    // The download cannot connect here, so the client's error would name the address. The checks
    // below look for the object's name in the path and for the signature in the query.
    std::string down = message({nb.done(speechtest::closedURL() + secretPath)});
    EXPECT_TRUE(down.starts_with("download image: ")) << down;
    EXPECT_EQ(down.find("secret-object"), std::string::npos) << down;
    EXPECT_EQ(down.find("deadbeef"), std::string::npos) << down;
    // A link with another scheme is refused before a request is built, and the message does not
    // repeat it.
    EXPECT_EQ(message({nb.done("file:///etc/passwd")}), "build download request: unsupported protocol scheme");

    // A picture over the cap fails instead of being saved cut short.
    nb.file = std::string(artwork::kMaxImageBytes + 1, 'x');
    EXPECT_EQ(message({nb.done(nb.svc.base() + "/files/big.png")}),
              "read image body: image exceeds the 52428800-byte limit");
}

TEST(ImageAdapters, NanoBananaDeadlineAndCancel) {
    NanoFake nb;
    // A flag of 0 means still running, and as the last entry it repeats for as long as the adapter
    // asks.
    nb.script = {R"({"code":200,"data":{"successFlag":0}})"};
    auto a = nb.adapter();
    // Much shorter than the 30 seconds of the context, so the adapter's own deadline is what ends
    // the loop.
    a.PollTimeout = 200ms;
    auto r = a.Generate(ctx(), ImageRequest{"p", "", ""});
    EXPECT_EQ(r.error().message(), "nanobanana task t-1 timed out after 200ms");
    // At 10 ms per wait there is time for up to about 20 polls. Five are demanded, so a slow
    // machine still passes.
    EXPECT_GE(nb.polls, 5u);

    // A cancel during a 10-second wait returns at once.
    a.PollInterval = 10s;
    // Far beyond the expected duration, so the cancel is the one thing that can end this call
    // quickly.
    a.PollTimeout = 120s;
    auto c = core::Context::background()->withCancel();
    // The pointer is captured by value, so the thread holds its own share of the context. The
    // cancel comes after 100 ms, when the adapter should be in its first wait.
    std::thread canceller([c] {
        std::this_thread::sleep_for(100ms);
        c->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    r = a.Generate(c, ImageRequest{"p", "", ""});
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_TRUE(r.error().is(core::kCanceled));
    // The bound lies well below the 10-second wait, so a cancel noticed only after that wait would
    // fail here.
    EXPECT_LT(took, 2s);
}

// Uses its own service because the submit step must fail in different ways, also by HTTP status,
// which NanoFake's submit route does not offer. No polling takes place in these cases.
TEST(ImageAdapters, NanoBananaSubmitErrors) {
    FakeService svc;
    std::atomic<int> mode{0};
    svc.post("/api/v1/nanobanana/generate", [&](const httplib::Request&, httplib::Response& w) {
        switch (mode.load()) {
            // An HTTP 200 whose body reports the failure, so the code in the JSON has to be what
            // stops the adapter.
            case 0: w.set_content(R"({"code":402,"msg":"no credits","data":{"taskId":""}})", "application/json"); break;
            case 1: w.set_content("<html>", "text/html"); break;
            default: w.status = 401; w.set_content("unauthorized", "text/plain");
        }
    });
    svc.start();
    artwork::NanoBananaAdapter a;
    a.Endpoint = svc.base();
    EXPECT_EQ(a.Generate(ctx(), {"p", "", ""}).error().message(), "nanobanana submit failed: code=402 msg=no credits");
    mode = 1;
    // Compares just the start, because the rest of the message is the JSON parser's own wording.
    EXPECT_TRUE(a.Generate(ctx(), {"p", "", ""}).error().message().starts_with("parse nanobanana response: "));
    mode = 2;
    EXPECT_EQ(a.Generate(ctx(), {"p", "", ""}).error().message(), "nanobanana submit 401: unauthorized");
}

}  // namespace
