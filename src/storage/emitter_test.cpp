/*
 * Exercises the emitter end to end over real HTTP on loopback addresses, so that the target,
 * headers and body are checked as a server received them. Both tests walk a table of cases, giving
 * each a new project directory and a new set of environment variables. The environment belongs to
 * the whole process, so the cases must run one after another, and each must drop its variables
 * before the next begins. The first test covers the statuses and the shape of the event, the
 * second where the key may travel.
 */
#include "storage/emitter.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "support/test_support.h"

namespace storage {
namespace {

using nlohmann::json;

// Environment of one case: the storage variables set or cleared, ZARNO_HOME a temp dir.
struct Env {
    // Public so that a case can put a storage.json in it. Because ZARNO_HOME points here, the
    // credentials file in the real home directory of whoever runs the tests is not read.
    testsupport::TempDir home;
    Env(const char* key, const char* endpoint, const char* actor) {
        set("ZARNO_STORAGE_API_KEY", key);
        set("ZARNO_STORAGE_ENDPOINT", endpoint);
        set("ZARNO_STORAGE_ACTOR_ID", actor);
        ::setenv("ZARNO_HOME", home.path().c_str(), 1);
    }
    // Clears the variables rather than restoring earlier values. The body runs before the members
    // are destroyed, so ZARNO_HOME is gone before its directory object is.
    ~Env() {
        for (const char* n : {"ZARNO_STORAGE_API_KEY", "ZARNO_STORAGE_ENDPOINT", "ZARNO_STORAGE_ACTOR_ID", "ZARNO_HOME"})
            ::unsetenv(n);
    }
    // Null means unset, since setenv needs a real string.
    static void set(const char* name, const char* v) {
        if (v) ::setenv(name, v, 1);
        else ::unsetenv(name);
    }
};

TEST(Emitter, StatusesAgainstALocalServer) {
    // Atomic because the test thread writes it while the server's handler reads it.
    std::atomic<int> status{200};
    testsupport::LoopbackServer server;
    // Every path is answered, so a wrongly built target shows up in the comparison below and not
    // as a failed status.
    server.post(".*", [&](const httplib::Request&, httplib::Response& w) {
        w.status = status;
        w.set_content("{}", "application/json");
    });
    server.start();
    struct Case {
        const char* name;
        std::string info;          // info.json content; empty: no file
        const char* envKey;        // ZARNO_STORAGE_API_KEY
        std::string envEndpoint;   // ZARNO_STORAGE_ENDPOINT; empty: unset
        std::string credsFile;     // storage.json content; empty: none
        int serverStatus;
        const char* status;
        const char* target;        // of the one request; empty: none sent
        const char* error;
    };
    // The slash after the base is deliberate: the expected target "/v1/events" holds only if it is
    // trimmed before the path is appended.
    const std::string withStorage = R"({"id":"p1","title":"T","storage":{"endpoint":")" + server.base() + R"(/"}})";
    const std::string withPath = R"({"id":"p1","storage":{"endpoint":")" + server.base() + R"(/tenant/"}})";
    // Linked to storage but naming no endpoint, so the address has to come from the credentials.
    const std::string storageNoEndpoint = R"({"id":"p1","storage":{"owner":"o","repo":"r"}})";
    // Cases with a key but no endpoint in the environment would resolve to the default service, so
    // they all stop at info.json, before any request. The credentials file case ends its endpoint
    // in two slashes and answers 201, to show that both are trimmed and that success is not just
    // 200. The case without any endpoint takes its key from the file because the environment
    // branch would fill in the default.
    const Case cases[] = {
        {"emitted", withStorage, "k-1", server.base(), "", 200, "emitted", "/v1/events", ""},
        {"same origin as configured, the project's path kept", withPath, "k-1", server.base() + "/ignored", "", 200,
         "emitted", "/tenant/v1/events", ""},
        {"non_2xx", withStorage, "k-1", server.base(), "", 500, "non_2xx", "/v1/events", "RBE POST returned 500"},
        {"no info.json", "", "k-1", "", "", 200, "info_unreadable", "", "load info.json: read: "},
        {"bad info.json", "{", "k-1", "", "", 200, "info_unreadable", "", "load info.json: parse: "},
        {"local only", R"({"id":"p1"})", "k-1", "", "", 200, "skipped_local_only", "", ""},
        {"no credentials", withStorage, nullptr, "", "", 200, "skipped_no_credentials", "", ""},
        {"bad credentials file", withStorage, nullptr, "", "{", 200, "creds_error", "", "resolve credentials: parse "},
        {"credentials file", storageNoEndpoint, nullptr, "",
         R"({"endpoint":")" + server.base() + R"(//","actor_id":"a9","api_key":"k-file"})", 201, "emitted",
         "/v1/events", ""},
        {"no endpoint anywhere", storageNoEndpoint, nullptr, "", R"({"actor_id":"a","api_key":"k"})", 200,
         "skipped_no_endpoint", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir project;
        if (!c.info.empty()) testsupport::writeFile(project / "info.json", c.info);
        Env env(c.envKey, c.envEndpoint.empty() ? nullptr : c.envEndpoint.c_str(), c.envKey ? "actor-7" : nullptr);
        // Written after Env is built, because the directory belongs to it, and before the emitter
        // runs, which reads the file on each call.
        if (!c.credsFile.empty()) testsupport::writeFile(env.home / "storage.json", c.credsFile);
        status = c.serverStatus;
        // One server serves the whole table and its list of calls keeps growing, so this count is
        // also the index of the request that this case may add.
        const std::size_t before = server.calls().size();
        // In member order: 12 scenes, 3 characters, no version, zero seconds. The scene count
        // comes first here but last but one in the JSON data.
        CompositionCompletedPayload payload{12, 3, "", 0};
        auto r = Emitter{}.emitCompositionCompleted(core::Context::background(), project.path(), payload);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error.has_value(), std::string(c.error).size() > 0);
        if (r.error) {
            // Only the beginning is compared, as the rest can be text from the system or the JSON
            // parser.
            EXPECT_TRUE(r.error->message().starts_with(c.error)) << r.error->message();
        }
        const auto calls = server.calls();
        const bool sent = *c.target != '\0';
        // Asserted, not just expected: without the request, calls[before] below would read past
        // the end.
        ASSERT_EQ(calls.size() - before, sent ? 1u : 0u);
        if (sent) {
            const auto& req = calls[before];
            EXPECT_EQ(req.target, c.target);
            EXPECT_EQ(req.header("Content-Type"), "application/json");
            EXPECT_EQ(req.header("X-Api-Key"), c.envKey ? "k-1" : "k-file");
            auto body = json::parse(req.body);
            EXPECT_EQ(body["type"], "composition.completed");
            EXPECT_EQ(body["actor_id"], c.envKey ? "actor-7" : "a9");
            EXPECT_EQ(body["project_id"], "p1");
            // Compared as parsed values, so the order of the keys is not tested here.
            EXPECT_EQ(body["data"], json::parse(R"({"character_count":3,"duration_seconds":0,"scene_count":12,"tools_version":""})"));
            // The form YYYY-MM-DDThh:mm:ssZ has 10 + 1 + 8 + 1 = 20 characters: whole seconds, in
            // UTC.
            EXPECT_EQ(body["occurred_at"].get<std::string>().size(), 20u);
        }
    }
}

TEST(Emitter, TheKeyGoesOnlyToTheServiceTheUserConfigured) {
    // Another loopback host plays the service a project would rather name.
    testsupport::LoopbackServer other(testsupport::LoopbackOptions{.host = "127.0.0.2"});
    other.post(".*", [](const httplib::Request&, httplib::Response& w) { w.set_content("{}", "application/json"); });
    other.start();
    testsupport::LoopbackServer mine;
    mine.post(".*", [](const httplib::Request&, httplib::Response& w) { w.set_content("{}", "application/json"); });
    mine.start();
    const std::string otherPort = "http://127.0.0.1:" + std::to_string(other.port());
    const std::string configured = mine.base();

    struct Case {
        const char* name;
        std::string projectEndpoint;
        const char* envEndpoint;  // null: the key comes from storage.json without an endpoint
        const char* status;
    };
    // Each foreign case fails the origin comparison, the last of them because a configured
    // endpoint is absent. The final case passes it and is stopped by the credential check instead;
    // its name ends in .invalid, a domain reserved so that it does not resolve.
    const Case cases[] = {
        {"another host", other.base(), configured.c_str(), "skipped_foreign_endpoint"},
        {"another port", otherPort, configured.c_str(), "skipped_foreign_endpoint"},
        {"another scheme", "https://127.0.0.1:" + std::to_string(mine.port()), configured.c_str(),
         "skipped_foreign_endpoint"},
        {"user information", "http://me@127.0.0.1:" + std::to_string(mine.port()), configured.c_str(),
         "skipped_foreign_endpoint"},
        {"nothing configured to compare with", other.base(), nullptr, "skipped_foreign_endpoint"},
        // Same origin, but off this machine in plain http: the key stays home.
        {"plain http elsewhere", "http://storage.example.invalid/x", "http://storage.example.invalid",
         "skipped_insecure_endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir project;
        testsupport::writeFile(project / "info.json",
                               R"({"id":"p","storage":{"endpoint":")" + c.projectEndpoint + R"("}})");
        Env env(c.envEndpoint ? "k-secret" : nullptr, c.envEndpoint, nullptr);
        // Supplies a key without an endpoint. A key in the environment could not set this up,
        // since it would bring the default endpoint with it.
        if (!c.envEndpoint) testsupport::writeFile(env.home / "storage.json", R"({"api_key":"k-secret"})");
        std::vector<std::string> warnings;
        Emitter e;
        e.warn = [&](std::string_view m) { warnings.emplace_back(m); };
        auto r = e.emitCompositionCompleted(core::Context::background(), project.path(), {});
        EXPECT_EQ(r.status, c.status);
        ASSERT_TRUE(r.error);
        // The user hears of a skip exactly once, in the same words as the returned error, and the
        // text must not contain the key.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], r.error->message());
        EXPECT_NE(warnings[0].find("the event is not sent"), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].find("k-secret"), std::string::npos) << warnings[0];
    }
    // Checked once after the loop: a single request from any case, even to the configured server,
    // would fail here.
    EXPECT_TRUE(other.calls().empty());
    EXPECT_TRUE(mine.calls().empty());

    // The storage request itself never follows a redirect: the rule of every key.
    testsupport::TempDir project;
    // The empty storage object links the project without an endpoint, so the event goes to the
    // configured server, which is the redirecting one.
    testsupport::writeFile(project / "info.json", R"({"id":"p","storage":{}})");
    testsupport::LoopbackServer redirecting;
    redirecting.post(".*", [&](const httplib::Request&, httplib::Response& w) {
        // 307 asks the client to repeat the same method and body at the new address, so a client
        // that followed it would deliver the event to the other server.
        w.set_redirect(other.url("/v1/events"), 307);
    });
    redirecting.start();
    Env env("k-secret", redirecting.base().c_str(), nullptr);
    auto r = Emitter{}.emitCompositionCompleted(core::Context::background(), project.path(), {});
    // The redirect itself is the final answer, and 307 lies outside 200 to 299. The other server
    // had no calls before this, so an empty list proves that the redirect was not followed.
    EXPECT_EQ(r.status, "non_2xx");
    EXPECT_TRUE(other.calls().empty());
}

}  // namespace
}  // namespace storage
