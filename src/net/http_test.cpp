/*
 * Runs `net::send` against loopback servers started inside the test process and checks the URL and
 * credential helpers against tables of inputs. A network test registers its routes, starts the
 * server, builds addresses with `url()` and then inspects the result. Where it matters what left
 * the client, the test also reads the server's `calls()` record, which shows whether a request
 * arrived and in what form. Servers are local to their test, so call counts never carry over from
 * one test to the next.
 */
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
        // Set in mixed case here and looked up in lower case below, which exercises the
        // case-insensitive `Response::header`.
        w.set_header("X-Reply", "yes");
        w.set_content("ok!", "audio/mpeg");
    });
    s.start();
    net::Request req;
    req.method = "POST";
    // The query has to reach the server unchanged: stripping it is a rule for error texts, not for
    // the request itself.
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
    // A fatal check, because `calls[0]` below would be out of range if nothing had arrived.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].target, "/v1/x?a=1&b=2");
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
    EXPECT_EQ(calls[0].body, R"({"text":"hi"})");

    // The pool hands the slot to the next call; a second call works the same.
    auto again = net::send(nullptr, req);
    // This call passed a null context, which sets no deadline, and reused the same `req`, which
    // `send` takes by const reference.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 201);
}

TEST(Http, FailuresCarryTheirRealCauseAndNoSecrets) {
    Server s;
    // Atomic because the handler reads it on a server thread while the test thread sets it.
    std::atomic<bool> release{false};
    s.get("/slow", [&](const httplib::Request&, httplib::Response& w) {
        // Holds the answer back for up to 100 * 50 ms = 5 s, far longer than the 300 ms limits
        // below, yet ends by itself if `release` is never set.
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
        // Each case gets a cancellable context of its own, so ending one cannot affect the next. A
        // deadline, where the case has one, is layered on top.
        auto ctx = core::Context::background()->withCancel();
        if (c.ctxTimeout.count()) ctx = ctx->withTimeout(c.ctxTimeout);
        // Declared outside the `if` so that it lives until the end of the iteration. Its
        // destructor joins, also when an ASSERT leaves the test early.
        std::jthread canceller;
        // `send` blocks the calling thread, so the cancel has to come from another one. The 300 ms
        // wait gives the request time to be under way, and the lambda holds its own reference to
        // the context.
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
        // The code tells apart limits that look alike from outside: a 300 ms context deadline and
        // a 300 ms `Request::timeout` must not be reported as the same thing.
        EXPECT_EQ(r.error().code(), c.wantCode) << msg;
        // Both URLs have "secret" in their query, so finding it here would mean the query leaked
        // into the error text.
        EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
        // `rfind` with position 0 can only match at the start, which makes this a prefix test.
        EXPECT_EQ(msg.rfind("GET http://127.0.0.1:", 0), 0u) << msg;
        // The limits fire at 300 ms and the slow handler needs 5 s, so staying under 1.5 s shows
        // that the limit ended the call and not the server's answer.
        EXPECT_LT(took, 1500ms) << msg;
    }
    // Lets handlers that are still sleeping finish at their next 50 ms check, so shutting the
    // server down need not wait out the 5 s.
    release = true;
}

TEST(Http, BodyCapsCutWithoutError) {
    Server s;
    // 1 << 20 is 1,048,576 bytes, well above both caps used below.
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
    // The two caps differ so that the body length shows which one applied: 1000 bytes for the 200
    // answer, 10 for the 500.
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

    // Zero means no limit for both caps, so the whole body must arrive and `truncated` must stay
    // false.
    req.bodyCap = 0;
    req.errorBodyCap = 0;
    req.url = s.url("/big");
    r = net::send(nullptr, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), big.size());
    EXPECT_FALSE(r->truncated);
}

TEST(Http, KeysNeverFollowARedirectNorTravelInClearOffLoopback) {
    // 127.0.0.2 is another host to the client, though on this machine.
    Server other(testsupport::LoopbackOptions{.host = "127.0.0.2"});
    other.get("/file", [](const httplib::Request&, httplib::Response& w) { w.set_content("payload", "audio/wav"); });
    // Catches every other path. httplib tries handlers in the order they were registered, so
    // `/file` keeps its own answer.
    other.get(".*", [](const httplib::Request&, httplib::Response& w) { w.set_content("?", "text/plain"); });
    other.start();
    Server s;
    s.get("/go", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(other.url("/file"), 307); });
    s.get("/ok", [](const httplib::Request&, httplib::Response& w) { w.set_content("here", "text/plain"); });
    s.start();

    struct Case {
        const char* name;
        net::Headers headers;
        const char* query;
        // Copied to `Request::credential`, for a key in a header whose name is not one of the
        // recognised ones.
        bool flag;
    };
    const Case withKey[] = {
        {"Authorization", {{"Authorization", "Bearer secret"}}, "", false},
        {"xi-api-key", {{"xi-api-key", "secret"}}, "", false},
        {"x-goog-api-key", {{"X-Goog-Api-Key", "secret"}}, "", false},
        {"X-Api-Key", {{"x-api-key", "secret"}}, "", false},
        {"key in the query", {}, "?a=1&key=secret", false},
        {"marked by the caller", {{"X-Custom", "secret"}}, "", true},
    };
    // Each case sends twice: once to `/go`, where the redirect must not be followed, and once
    // straight to the other host, which must work.
    for (const auto& c : withKey) {
        SCOPED_TRACE(c.name);
        net::Request req;
        req.url = s.url(std::string("/go") + c.query);
        req.headers = c.headers;
        req.credential = c.flag;
        req.followRedirects = true;
        auto r = net::send(nullptr, req);
        ASSERT_TRUE(r) << r.error().message();
        // The 307 itself comes back although `followRedirects` is set, because the credential
        // overrides that flag.
        EXPECT_EQ(r->status, 307);
        // Plain http to 127.0.0.2 itself is loopback: allowed.
        req.url = other.url(std::string("/file") + c.query);
        r = net::send(nullptr, req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, "payload");
    }
    // Six cases make six direct calls; followed redirects would raise the count to twelve. The
    // check has to come before the redirect below, which adds a call of its own.
    EXPECT_EQ(other.calls().size(), std::size(withKey));  // only the direct calls arrived

    // Without a key a redirect is followed when asked.
    net::Request plain;
    plain.url = s.url("/go");
    plain.followRedirects = true;
    auto r = net::send(nullptr, plain);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "payload");

    // A key for a host that is not loopback over plain http is refused before
    // any lookup or connection. libcurl itself resolves *.localhost to this
    // machine, so were the rule missing the request would reach `s`.
    const std::size_t before = s.calls().size();
    net::Request off;
    off.url = "http://refused.localhost:" + std::to_string(s.port()) + "/ok?key=secret";
    auto refused = net::send(nullptr, off);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), net::kInsecureCredential);
    // Comparing the full text also shows that the port is kept while `?key=secret` is dropped.
    EXPECT_EQ(refused.error().message(), "GET http://refused.localhost:" + std::to_string(s.port()) +
                                             "/ok: refusing to send a credential to an address that is neither https "
                                             "nor loopback");
    EXPECT_EQ(s.calls().size(), before);

    // A proxy from the environment never sees a key sent in plain http.
    Server proxy;
    proxy.get(".*", [](const httplib::Request&, httplib::Response& w) { w.set_content("proxied", "text/plain"); });
    proxy.start();
    ::setenv("http_proxy", proxy.base().c_str(), 1);
    net::Request viaEnv;
    viaEnv.url = other.url("/file");
    viaEnv.headers = {{"Authorization", "Bearer secret"}};
    // The proxy variable is process-wide, so it is removed right after this call and before the
    // ASSERT, whose early return would otherwise leave it set for later tests.
    r = net::send(nullptr, viaEnv);
    ::unsetenv("http_proxy");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "payload");
    EXPECT_TRUE(proxy.calls().empty());
}

TEST(Http, WhereACredentialMayGoAndOrigins) {
    struct Case {
        const char* url;
        bool allowed;
        const char* origin;
    };
    const Case cases[] = {
        {"https://api.example/v1", true, "https://api.example:443"},
        {"HTTPS://Api.Example:443/x", true, "https://api.example:443"},
        {"https://user:pw@api.example/", true, ""},
        {"http://127.0.0.1:8080/v1", true, "http://127.0.0.1:8080"},
        {"http://127.1.2.3/", true, "http://127.1.2.3:80"},
        {"http://[::1]:9/", true, "http://[::1]:9"},
        {"http://LOCALHOST:0080/x", true, "http://localhost:80"},
        {"http://example.invalid/v1", false, "http://example.invalid:80"},
        {"http://127.0.0.1.evil.example/", false, "http://127.0.0.1.evil.example:80"},
        {"http://evil.example/?h=127.0.0.1", false, "http://evil.example:80"},
        {"http://127.0.0.1@evil.example/", false, ""},
        {"http://evil.example#@127.0.0.1/", false, "http://evil.example:80"},
        {"http://127.0.0.1\\@evil.example/", false, ""},
        {"http://10.0.0.1/", false, "http://10.0.0.1:80"},
        {"http://128.0.0.1/", false, "http://128.0.0.1:80"},
        {"http://127.0.0.256/", false, "http://127.0.0.256:80"},
        {"http://localhost.evil.example/", false, "http://localhost.evil.example:80"},
        {"ftp://127.0.0.1/", false, ""},
        {"127.0.0.1:80/x", false, ""},
        {" http://127.0.0.1/", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::credentialAllowed(c.url), c.allowed) << c.url;
        EXPECT_EQ(net::origin(c.url), c.origin) << c.url;
    }
    net::Request keyless;
    keyless.url = "http://example.invalid/?sig=1";
    // `sig` is not among the recognised key names, so the request counts as keyless and passes the
    // check even over plain http to a remote host.
    EXPECT_FALSE(net::carriesCredential(keyless));
    EXPECT_TRUE(net::checkCredential(keyless));
    net::Request appended;
    // The query starts at the first `?`, so the second one lies inside the value of `v`. `key=s`
    // behind it must still be recognised.
    appended.url = "http://example.invalid/?v=1/models/m:predict?key=s";
    EXPECT_TRUE(net::carriesCredential(appended));
    EXPECT_FALSE(net::checkCredential(appended));
}

TEST(Http, RedactUrlAndEscapeSegment) {
    // User information goes but an explicit port stays, and text that is not a URL is still cut at
    // the `?`.
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"https://h.example/a/b?sig=1&x=2", "https://h.example/a/b"},
        {"https://user:pw@h.example:8443/a#frag", "https://h.example:8443/a"},
        {"http://127.0.0.1:8000/generate", "http://127.0.0.1:8000/generate"},
        {"not a url?x", "not a url"},
    };
    for (const auto& [in, want] : urls) EXPECT_EQ(net::redactUrl(in), want) << in;
    EXPECT_EQ(net::escapePathSegment("abc-_.~XYZ09"), "abc-_.~XYZ09");
    // Escaping `/` and `?` keeps the text within one path segment, and escaping `%` keeps it from
    // being read as an existing escape. A space becomes `%20`, not `+`.
    EXPECT_EQ(net::escapePathSegment("a/b?c d%"), "a%2Fb%3Fc%20d%25");
}

}  // namespace
