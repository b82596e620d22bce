/*
 * Builds requests by hand and checks the guard's verdict on each, with no server running. A table
 * of cases covers the Host, Sec-Fetch-Site, Origin and token rules, and two smaller tests cover
 * the empty token and the answer headers.
 */
#include "zarnod/security.h"

#include <gtest/gtest.h>

namespace zarnod {
namespace {

constexpr int kPort = 4321;
// As long as a token from newToken, so in the table the all-"b" token differs only in content and
// "aaaa" only in length.
const std::string kToken(64, 'a');

// The headers are stored as given, without the lower-casing the server does, so cases must write
// the names in lower case or HttpRequest::header will not find them.
HttpRequest request(std::string method, std::string path, std::multimap<std::string, std::string> headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

TEST(RequestGuard, AnswersOnlyTheAppsOwnRequests) {
    const RequestGuard guard{kPort, kToken};
    const std::string host = "127.0.0.1:4321";
    const std::string origin = "http://127.0.0.1:4321";
    struct Case {
        const char* name;
        HttpRequest req;
        int status;  // 0: answered
    };
    const Case cases[] = {
        {"page read", request("GET", "/projects/", {{"host", host}}), 0},
        {"api read", request("GET", "/api/projects", {{"host", host}}), 0},
        {"localhost name", request("GET", "/api/health", {{"host", "LOCALHOST:4321"}}), 0},
        {"same-origin fetch", request("GET", "/api/findings", {{"host", host}, {"sec-fetch-site", "same-origin"}}), 0},
        {"own change", request("POST", "/api/analyze", {{"host", host}, {"origin", origin}, {"x-zarnod-token", kToken}}), 0},
        {"rebound DNS name", request("GET", "/api/projects", {{"host", "evil.example:4321"}}), 421},
        {"other port", request("GET", "/api/projects", {{"host", "127.0.0.1:80"}}), 421},
        {"no Host", request("GET", "/api/projects", {}), 421},
        {"Host with a suffix", request("GET", "/", {{"host", "127.0.0.1:43210"}}), 421},
        {"cross-site read", request("GET", "/api/media/file", {{"host", host}, {"sec-fetch-site", "cross-site"}}), 403},
        {"same-site read", request("GET", "/api/events", {{"host", host}, {"sec-fetch-site", "same-site"}}), 403},
        {"change without Origin", request("POST", "/api/stop", {{"host", host}, {"x-zarnod-token", kToken}}), 403},
        {"foreign Origin",
         request("POST", "/api/stop", {{"host", host}, {"origin", "http://evil.example"}, {"x-zarnod-token", kToken}}), 403},
        {"Origin of the other name",
         request("POST", "/api/stop", {{"host", host}, {"origin", "http://localhost:4321"}, {"x-zarnod-token", kToken}}),
         403},
        {"https Origin",
         request("POST", "/api/stop", {{"host", host}, {"origin", "https://127.0.0.1:4321"}, {"x-zarnod-token", kToken}}),
         403},
        {"null Origin", request("POST", "/api/stop", {{"host", host}, {"origin", "null"}, {"x-zarnod-token", kToken}}), 403},
        {"missing token", request("POST", "/api/projects", {{"host", host}, {"origin", origin}}), 403},
        {"wrong token",
         request("POST", "/api/projects", {{"host", host}, {"origin", origin}, {"x-zarnod-token", std::string(64, 'b')}}), 403},
        {"token prefix", request("POST", "/api/projects", {{"host", host}, {"origin", origin}, {"x-zarnod-token", "aaaa"}}), 403},
        {"DELETE is a change", request("DELETE", "/api/projects", {{"host", host}, {"origin", origin}}), 403},
        {"OPTIONS is a change", request("OPTIONS", "/api/projects", {{"host", host}}), 403},
    };
    for (const auto& c : cases) {
        auto refusal = guard.check(c.req);
        // No refusal is mapped to 0, so one comparison serves both outcomes. EXPECT lets the
        // remaining rows run after a failure, and the name tells which row it was.
        EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.name;
    }
}

TEST(RequestGuard, AnEmptyTokenMatchesNothing) {
    // Host and Origin are right in this request, so the check gets as far as the token. There both
    // sides are empty and would compare equal if sameToken did not refuse an empty token first.
    const RequestGuard guard{kPort, ""};
    auto r = guard.check(request("POST", "/api/stop", {{"host", "127.0.0.1:4321"},
                                                       {"origin", "http://127.0.0.1:4321"},
                                                       {"x-zarnod-token", ""}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

TEST(RequestGuard, EveryAnswerForbidsInlineScriptAndFraming) {
    HttpResponse res;
    addSecurityHeaders(res);
    // Were a header added twice, the map would keep its first value. Reading a missing name
    // through h[] gives an empty string, so the searches that expect a match fail as they should.
    std::map<std::string, std::string> h(res.headers.begin(), res.headers.end());
    EXPECT_NE(h["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(h["Content-Security-Policy"].find("unsafe-inline"), std::string::npos);
    EXPECT_NE(h["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(h.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
}

}  // namespace
}  // namespace zarnod
