#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using namespace std::chrono_literals;

// A local server on 127.0.0.1 and a port of the system's choosing.
class Server {
public:
    httplib::Server svr;
    int port = 0;
    Server() {
        svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
        svr.set_keep_alive_timeout(1);  // stop() waits for idle kept-alive connections
    }
    void start() {
        port = svr.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr.listen_after_bind(); });
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    ~Server() {
        svr.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(Http, SendsMethodPathHeadersAndBodyAndReadsTheAnswer) {
    Server s;
    std::string method, target, auth, ctype, body;
    s.svr.Post("/v1/x", [&](const httplib::Request& r, httplib::Response& w) {
        method = r.method;
        target = r.target;
        auth = r.get_header_value("Authorization");
        ctype = r.get_header_value("Content-Type");
        body = r.body;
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
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(target, "/v1/x?a=1&b=2");
    EXPECT_EQ(auth, "Bearer k");
    EXPECT_EQ(ctype, "application/json");
    EXPECT_EQ(body, R"({"text":"hi"})");

    // The pool hands the slot to the next call; a second call works the same.
    auto again = net::send(nullptr, req);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 201);
}

TEST(Http, FailuresCarryTheirRealCauseAndNoSecrets) {
    Server s;
    std::atomic<bool> release{false};
    s.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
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
    s.svr.Get("/big", [&](const httplib::Request&, httplib::Response& w) { w.set_content(big, "application/octet-stream"); });
    s.svr.Get("/err", [&](const httplib::Request&, httplib::Response& w) {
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
    std::string authSeen = "unset";
    other.svr.Get("/file", [&](const httplib::Request& r, httplib::Response& w) {
        authSeen = r.get_header_value("Authorization");
        w.set_content("payload", "audio/wav");
    });
    other.start();
    Server s;
    // Another host name for the same machine: the credential must not follow.
    const std::string target = "http://localhost:" + std::to_string(other.port) + "/file";
    s.svr.Get("/go", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(target); });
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
    EXPECT_EQ(authSeen, "");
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
