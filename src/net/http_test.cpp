#include "net/http.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using Server = testsupport::LoopbackServer;
using testsupport::closedPort;

TEST(Http, SendsMethodPathHeadersAndBodyAndReadsTheAnswer) {
    Server s;
    s.post("/v1/x", [](const httplib::Request&, httplib::Response& w) {
        w.status = 201;
        w.set_header("X-Reply", "yes");
        w.set_content("ok!", "audio/mpeg");
    });
    s.start();
    net::Request req;
    req.method = "POST";
    req.url = s.url("/v1/x?a=1&b=2");
    req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    req.body = R"({"text":"hi"})";
    auto r = net::send(core::Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "ok!");
    EXPECT_EQ(r->header("x-reply"), "yes");
    EXPECT_EQ(r->header("content-type"), "audio/mpeg");
    EXPECT_FALSE(r->truncated);
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].target, "/v1/x?a=1&b=2");
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
    EXPECT_EQ(calls[0].body, R"({"text":"hi"})");

    // The pool hands the slot to the next call; a second call works the same.
    auto again = net::send(nullptr, req);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 201);
}

TEST(Http, FailuresCarryTheirRealCauseAndNoSecrets) {
    Server s;
    std::atomic<bool> release{false};
    s.get("/slow", [&](const httplib::Request&, httplib::Response& w) {
        for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
        w.set_content("late", "text/plain");
    });
    s.start();
    const std::string slow = s.url("/slow?X-Amz-Signature=secret");

    struct Case {
        std::string name;
        std::string url;
        std::chrono::milliseconds ctxTimeout;  // 0: none
        std::chrono::milliseconds reqTimeout;
        bool cancelSoon;
        std::string wantText;
        std::string_view wantCode;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort()) + "/health?key=secret";
    const std::vector<Case> cases = {
        {"closed port", closed, 0ms, 0ms, false, "connect: connection refused", net::kConnectionRefused},
        {"context deadline", slow, 300ms, 0ms, false, "context deadline exceeded", core::kDeadlineExceeded},
        {"cancel", slow, 0ms, 0ms, true, "context canceled", core::kCanceled},
        {"own timeout", slow, 0ms, 300ms, false, "client timeout exceeded after 300ms", net::kTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = core::Context::background()->withCancel();
        if (c.ctxTimeout.count()) ctx = ctx->withTimeout(c.ctxTimeout);
        std::jthread canceller;
        if (c.cancelSoon) canceller = std::jthread([ctx] { std::this_thread::sleep_for(300ms); ctx->cancel(); });
        net::Request req;
        req.url = c.url;
        req.timeout = c.reqTimeout;
        auto start = std::chrono::steady_clock::now();
        auto r = net::send(ctx, req);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        const std::string& msg = r.error().message();
        EXPECT_NE(msg.find(c.wantText), std::string::npos) << msg;
        EXPECT_EQ(r.error().code(), c.wantCode) << msg;
        EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
        EXPECT_EQ(msg.rfind("GET http://127.0.0.1:", 0), 0u) << msg;
        EXPECT_LT(took, 1500ms) << msg;
    }
    release = true;
}

TEST(Http, BodyCapsCutWithoutError) {
    Server s;
    const std::string big(1 << 20, 'a');
    s.get("/big", [&](const httplib::Request&, httplib::Response& w) { w.set_content(big, "application/octet-stream"); });
    s.get("/err", [&](const httplib::Request&, httplib::Response& w) {
        w.status = 500;
        w.set_content(big, "text/plain");
    });
    s.start();
    net::Request req;
    req.url = s.url("/big");
    req.bodyCap = 1000;
    req.errorBodyCap = 10;
    auto r = net::send(nullptr, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
    EXPECT_TRUE(r->truncated);

    req.url = s.url("/err");
    r = net::send(nullptr, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, std::string(10, 'a'));

    req.bodyCap = 0;
    req.errorBodyCap = 0;
    req.url = s.url("/big");
    r = net::send(nullptr, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), big.size());
    EXPECT_FALSE(r->truncated);
}

TEST(Http, RedirectsAreFollowedOnlyWhenAskedAndKeepAuthorizationAtHome) {
    Server other;
    other.get("/file", [](const httplib::Request&, httplib::Response& w) {
        w.set_content("payload", "audio/wav");
    });
    other.start();
    Server s;
    // Another host name for the same machine: the credential must not follow.
    const std::string target = "http://localhost:" + std::to_string(other.port()) + "/file";
    s.get("/go", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(target); });
    s.start();

    net::Request req;
    req.url = s.url("/go");
    req.headers = {{"Authorization", "Bearer secret"}};
    auto r = net::send(nullptr, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);

    req.followRedirects = true;
    r = net::send(nullptr, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "payload");
    EXPECT_EQ(r->header("Content-Type"), "audio/wav");
    const auto reached = other.calls();
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].header("Authorization"), "<absent>");
}

TEST(Http, RedactUrlAndEscapeSegment) {
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"https://h.example/a/b?sig=1&x=2", "https://h.example/a/b"},
        {"https://user:pw@h.example:8443/a#frag", "https://h.example:8443/a"},
        {"http://127.0.0.1:8000/generate", "http://127.0.0.1:8000/generate"},
        {"not a url?x", "not a url"},
    };
    for (const auto& [in, want] : urls) EXPECT_EQ(net::redactUrl(in), want) << in;
    EXPECT_EQ(net::escapePathSegment("abc-_.~XYZ09"), "abc-_.~XYZ09");
    EXPECT_EQ(net::escapePathSegment("a/b?c d%"), "a%2Fb%3Fc%20d%25");
}

}  // namespace
