// HTTP client: one request in, one response out, bounded by a core::Context.
//
// Every call runs on the caller's thread and takes a transfer slot (a reusable
// connection cache) from one process-wide pool, so concurrent calls never share
// a slot and a later call to the same host reuses a kept-alive connection.
//
// Deadlines and cancellation: the call ends as soon as the context is cancelled
// or its deadline passes (within a few milliseconds), with the context's own
// error ("context canceled" / "context deadline exceeded", sentinel codes
// core::kCanceled / core::kDeadlineExceeded) wrapped in the request's text.
// `Request::timeout` is a limit of its own for the whole exchange.
//
// Error texts read "<METHOD> <url>: <cause>", where the URL never carries its
// query string, fragment or user information (pre-signed links and keys in
// queries stay out of errors and logs) and the cause is the operating system's
// wording where there is one ("connection refused", "connection reset by peer"),
// "no such host" for a failed name lookup, and "client timeout exceeded" for
// `Request::timeout`. Request headers never appear in an error.
//
// Any status is a successful exchange: callers decide what a status means.
//
// Credentials: a request that carries one (see carriesCredential) is sent only
// over https or to a loopback host, and never follows a redirect, whatever
// `followRedirects` says; otherwise it fails before anything leaves the
// process (no name lookup, no connection) with an error of code
// kInsecureCredential. A credential in plain http never goes through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace net {

// The body size callers use for media downloads (50 MiB).
inline constexpr std::size_t kMaxBodyBytes = 52428800;

// Sentinel codes on errors of this module (besides the context's own).
inline constexpr std::string_view kConnectionRefused = "net_connection_refused";
inline constexpr std::string_view kTimeout = "net_timeout";      // Request::timeout passed
inline constexpr std::string_view kTransport = "net_transport";  // any other transport failure
inline constexpr std::string_view kInsecureCredential = "net_insecure_credential";  // refused before sending

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;          // sent in this order; never logged
    std::string body;         // sent when not empty (or when the method is POST/PUT/PATCH)
    // Limit for the whole exchange in addition to the context's deadline; zero: none.
    std::chrono::milliseconds timeout{0};
    // The body is cut at this many bytes without an error (Response::truncated);
    // zero: no limit.
    std::size_t bodyCap = 0;
    // For a status outside 200-299 the body is cut at this many bytes instead
    // (error texts only need the start); zero: the same as bodyCap.
    std::size_t errorBodyCap = 0;
    // Follow up to 10 redirects (http and https only). Ignored for a request
    // that carries a credential: it never follows a redirect.
    bool followRedirects = false;
    // The request carries a key where no header shows it (in the URL, in the
    // body). Headers that hold one are recognised without this.
    bool credential = false;
};

struct Response {
    int status = 0;
    Headers headers;  // of the final response; names as the server sent them
    std::string body;
    bool truncated = false;  // the body was cut at a cap
    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

// The stand-in point for tests of code that makes HTTP calls.
class Client {
public:
    virtual ~Client() = default;
    virtual core::Result<Response> send(const std::shared_ptr<core::Context>& ctx, const Request& req) = 0;
};

// The process-wide client over the shared slot pool (thread-safe).
Client& defaultClient();

// defaultClient().send(ctx, req). A null context means no deadline.
core::Result<Response> send(const std::shared_ptr<core::Context>& ctx, const Request& req);

// Whether the request carries a credential: `credential` set, a header that
// holds one (Authorization, Proxy-Authorization, Cookie, X-Api-Key, xi-api-key,
// x-goog-api-key, api-key) or a key in the query (key, api_key, apikey,
// api-key, access_token).
bool carriesCredential(const Request& req);

// Whether a credential may travel to `url`: https, or http to a loopback host
// (localhost, 127.0.0.0/8 in dotted decimal, [::1]). Anything else, a URL
// with user information in plain http or one that does not parse, may not.
bool credentialAllowed(std::string_view url);

// The rule above for one request: ok, or the kInsecureCredential error
// "<METHOD> <url>: refusing to send a credential to an address that is
// neither https nor loopback".
core::Status checkCredential(const Request& req);

// "scheme://host:port" in lower case with the scheme's default port filled in
// ("HTTPS://Api.Example" -> "https://api.example:443"); empty for a URL that
// is not http or https, has user information, or has no host.
std::string origin(std::string_view url);

// The URL as error texts show it: scheme, host, port and path only
// ("https://h/x?sig=..." -> "https://h/x").
std::string redactUrl(std::string_view url);

// Percent-encodes one path segment (unreserved characters kept).
std::string escapePathSegment(std::string_view segment);

}  // namespace net
