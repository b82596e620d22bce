#include "storage/emitter.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace storage {
namespace {

using nlohmann::json;

// Records what would be sent; never sends anything.
class RecordingClient final : public net::Client {
public:
    std::vector<net::Request> sent;
    core::Result<net::Response> send(const std::shared_ptr<core::Context>&, const net::Request& req) override {
        sent.push_back(req);
        return net::Response{200, {}, "", false};
    }
};

// Environment of one case: the storage variables set or cleared, ZARNO_HOME a temp dir.
struct Env {
    testsupport::TempDir home;
    Env(const char* key, const char* endpoint, const char* actor) {
        set("ZARNO_STORAGE_API_KEY", key);
        set("ZARNO_STORAGE_ENDPOINT", endpoint);
        set("ZARNO_STORAGE_ACTOR_ID", actor);
        ::setenv("ZARNO_HOME", home.path().c_str(), 1);
    }
    ~Env() {
        for (const char* n : {"ZARNO_STORAGE_API_KEY", "ZARNO_STORAGE_ENDPOINT", "ZARNO_STORAGE_ACTOR_ID", "ZARNO_HOME"})
            ::unsetenv(n);
    }
    static void set(const char* name, const char* v) {
        if (v) ::setenv(name, v, 1);
        else ::unsetenv(name);
    }
};

TEST(Emitter, StatusesAgainstALocalServer) {
    std::atomic<int> status{200};
    testsupport::LoopbackServer server;
    server.post(".*", [&](const httplib::Request&, httplib::Response& w) {
        w.status = status;
        w.set_content("{}", "application/json");
    });
    server.start();
    struct Case {
        const char* name;
        std::string info;          // info.json content; empty: no file
        const char* envKey;        // ZARNO_STORAGE_API_KEY
        const char* envEndpoint;   // ZARNO_STORAGE_ENDPOINT
        std::string credsFile;     // storage.json content; empty: none
        int serverStatus;
        const char* status;
        int requests;
        const char* error;
    };
    const std::string withStorage = R"({"id":"p1","title":"T","storage":{"endpoint":")" + server.base() + R"(/"}})";
    const std::string storageNoEndpoint = R"({"id":"p1","storage":{"owner":"o","repo":"r"}})";
    const Case cases[] = {
        {"emitted, endpoint from info.json wins", withStorage, "k-1", "https://elsewhere.invalid", "", 200, "emitted", 1, ""},
        {"non_2xx", withStorage, "k-1", nullptr, "", 500, "non_2xx", 1, "RBE POST returned 500"},
        {"no info.json", "", "k-1", nullptr, "", 200, "info_unreadable", 0, "load info.json: read: "},
        {"bad info.json", "{", "k-1", nullptr, "", 200, "info_unreadable", 0, "load info.json: parse: "},
        {"local only", R"({"id":"p1"})", "k-1", nullptr, "", 200, "skipped_local_only", 0, ""},
        {"no credentials", withStorage, nullptr, nullptr, "", 200, "skipped_no_credentials", 0, ""},
        {"bad credentials file", withStorage, nullptr, nullptr, "{", 200, "creds_error", 0, "resolve credentials: parse "},
        {"credentials file", storageNoEndpoint, nullptr, nullptr,
         R"({"endpoint":")" + server.base() + R"(//","actor_id":"a9","api_key":"k-file"})", 201, "emitted", 1, ""},
        {"no endpoint anywhere", storageNoEndpoint, nullptr, nullptr, R"({"actor_id":"a","api_key":"k"})", 200,
         "skipped_no_endpoint", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir project;
        if (!c.info.empty()) testsupport::writeFile(project / "info.json", c.info);
        Env env(c.envKey, c.envEndpoint, c.envKey ? "actor-7" : nullptr);
        if (!c.credsFile.empty()) testsupport::writeFile(env.home / "storage.json", c.credsFile);
        status = c.serverStatus;
        const std::size_t before = server.calls().size();
        CompositionCompletedPayload payload{12, 3, "", 0};
        auto r = Emitter{}.EmitCompositionCompleted(core::Context::background(), project.path(), payload);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error.has_value(), std::string(c.error).size() > 0);
        if (r.error) {
            EXPECT_TRUE(r.error->message().starts_with(c.error)) << r.error->message();
        }
        const auto calls = server.calls();
        ASSERT_EQ(calls.size() - before, static_cast<std::size_t>(c.requests));
        if (c.requests) {
            const auto& req = calls[before];
            EXPECT_EQ(req.target, "/v1/events");
            EXPECT_EQ(req.header("Content-Type"), "application/json");
            EXPECT_EQ(req.header("X-Api-Key"), c.envKey ? "k-1" : "k-file");
            auto body = json::parse(req.body);
            EXPECT_EQ(body["type"], "composition.completed");
            EXPECT_EQ(body["actor_id"], c.envKey ? "actor-7" : "a9");
            EXPECT_EQ(body["project_id"], "p1");
            EXPECT_EQ(body["data"], json::parse(R"({"character_count":3,"duration_seconds":0,"scene_count":12,"tools_version":""})"));
            EXPECT_EQ(body["occurred_at"].get<std::string>().size(), 20u);
        }
    }
}

TEST(Emitter, KeyNeverTravelsInClearToAnotherHost) {
    testsupport::TempDir project;
    testsupport::writeFile(project / "info.json", R"({"id":"p","storage":{"endpoint":"http://storage.example.com"}})");
    Env env("k-secret", nullptr, nullptr);
    auto client = std::make_shared<RecordingClient>();
    Emitter e;
    e.httpClient = client;
    auto r = e.EmitCompositionCompleted(core::Context::background(), project.path(), {});
    EXPECT_EQ(r.status, "skipped_insecure_endpoint");
    EXPECT_TRUE(client->sent.empty());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message().find("k-secret"), std::string::npos);

    testsupport::writeFile(project / "info.json", R"({"id":"p","storage":{"endpoint":"https://storage.example.com/"}})");
    r = e.EmitCompositionCompleted(core::Context::background(), project.path(), {});
    EXPECT_EQ(r.status, "emitted");
    ASSERT_EQ(client->sent.size(), 1u);
    EXPECT_EQ(client->sent[0].url, "https://storage.example.com/v1/events");
    EXPECT_FALSE(client->sent[0].followRedirects);

    struct Case {
        const char* url;
        bool safe;
    };
    for (const Case& c : {Case{"https://x.y/v1", true}, Case{"HTTPS://x.y", true}, Case{"http://127.0.0.1:8080/v1", true},
                          Case{"http://127.1.2.3/", true}, Case{"http://[::1]:9/", true}, Case{"http://localhost/x", true},
                          Case{"http://127.0.0.1.evil.com/", false}, Case{"http://evil.com/?h=127.0.0.1", false},
                          Case{"http://127.0.0.1@evil.com/", false}, Case{"http://10.0.0.1/", false},
                          Case{"ftp://127.0.0.1/", false}, Case{"http://128.0.0.1/", false}})
        EXPECT_EQ(SafeForKey(c.url), c.safe) << c.url;
}

}  // namespace
}  // namespace storage
