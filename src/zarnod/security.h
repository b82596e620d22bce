// Every rule that keeps other web pages away from zarnod, in one place.
//
// Any page the writer visits can send requests to 127.0.0.1, so a request is
// answered only when:
//  - its Host is 127.0.0.1:<port> or localhost:<port> (a page on a rebound
//    DNS name is refused);
//  - a state-changing request (anything but GET and HEAD) carries an Origin
//    equal to http://<its Host> and the run's token in X-Zarnod-Token (the
//    token reaches only the app's own pages, inside their HTML);
//  - a request for /api/ that the browser marks as cross-site
//    (Sec-Fetch-Site) is refused, so no other page can embed the app's data
//    or media.
// No answer carries CORS headers; every answer carries a strict
// Content-Security-Policy (scripts and styles from the app's own files only).
// Which project paths and files a request may name is decided by the routes,
// against the projects registry (registered projects only; downloads by id,
// never by a path the request names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarnod/http_server.h"

namespace zarnod {

inline constexpr std::string_view kTokenHeader = "X-Zarnod-Token";
// The placeholder in the app's HTML files that is replaced by the run's token.
inline constexpr std::string_view kTokenPlaceholder = "__ZARNOD_TOKEN__";

struct Refusal {
    int status = 403;
    std::string message;
};

struct RequestGuard {
    int port = 0;
    std::string token;

    // Nothing when the request may be answered; else why not.
    std::optional<Refusal> check(const HttpRequest& req) const;
};

bool isStateChanging(std::string_view method);
// The headers every answer carries (CSP, no sniffing, no framing, no referrer).
void addSecurityHeaders(HttpResponse& res);
// A fresh run token: 32 random bytes as 64 hex digits.
std::string newToken();

}  // namespace zarnod
