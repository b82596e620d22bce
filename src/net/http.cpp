/*
 * Sends HTTP requests through a libcurl that is loaded at run time, and decides which URLs a
 * request with a key may go to. A call is checked for credentials first, then borrows a transfer
 * slot from a shared pool, sets up its easy handle and drives it on the calling thread until it
 * finishes, is cancelled or runs out of time. Callbacks fill the response while that loop runs,
 * and the slot goes back to the pool before the result is built. The URL helpers below the client
 * are pure functions, used both by the sending path and on their own.
 */
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include <curl/curl.h>

#include "core/shared_lib.h"
#include "core/text.h"
#include "core/try.h"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// The libcurl functions this client calls, resolved on the first request:
// most commands send none, and libcurl with its TLS, Kerberos and LDAP
// libraries is the larger part of what a program start maps.
#define ZARNO_CURL_FUNCTIONS(X)                                                                \
    X(global_init) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo)   \
    X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) \
    X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read) X(multi_strerror)        \
    X(slist_append) X(slist_free_all)

// One function pointer per listed name. Taking the type from the curl header keeps calls checked
// by the compiler, though the functions are looked up by name at run time.
struct Curl {
#define ZARNO_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    ZARNO_CURL_FUNCTIONS(ZARNO_CURL_MEMBER)
#undef ZARNO_CURL_MEMBER
};

// The table, or why libcurl could not be loaded.
const core::Result<Curl>& curlLibrary() {
    // A function-local static, so concurrent first calls wait for a single load. A failure is kept
    // too: later requests get the same error and loading is not tried again.
    static const core::Result<Curl> lib = []() -> core::Result<Curl> {
        Curl c;
        // Each entry points into the local table, so that table has to stay in place until loading
        // has filled it; it is copied out afterwards.
        const core::SharedSymbol symbols[] = {
#define ZARNO_CURL_SYMBOL(name) {"curl_" #name, reinterpret_cast<void**>(&c.name)},
            ZARNO_CURL_FUNCTIONS(ZARNO_CURL_SYMBOL)
#undef ZARNO_CURL_SYMBOL
        };
        TRY(core::loadSharedLibrary("libcurl.so.4", symbols));
        // Runs inside the one-time initialisation, so global setup is done before the first handle
        // is created and is not repeated by another thread.
        c.global_init(CURL_GLOBAL_DEFAULT);
        return c;
    }();
    return lib;
}

#undef ZARNO_CURL_FUNCTIONS

// Only after curlLibrary() has succeeded.
const Curl& curl() { return *curlLibrary(); }

// A transfer slot: one multi handle (which owns the connection and DNS caches)
// and one easy handle. A slot serves one call at a time.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Either handle may come back null; send() tests both before it uses the slot.
    Slot() {
        multi = curl().multi_init();
        easy = curl().easy_init();
    }
    // The easy handle goes before the multi handle, whose cleanup closes the cached connections.
    // The null tests cover a slot that was only partly created.
    ~Slot() {
        if (easy) curl().easy_cleanup(easy);
        if (multi) curl().multi_cleanup(multi);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// Keeps finished slots so that later calls can reuse their open connections. The limit applies to
// idle slots, not to running transfers: with 40 calls at once, 40 slots exist, and up to 32 are
// kept afterwards.
class SlotPool {
public:
    static constexpr std::size_t kMaxIdle = 32;

    // Hands out the slot returned last, whose connections are the most likely to be still open. A
    // new slot is created after the lock is released, so other callers don't wait for it.
    std::unique_ptr<Slot> take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto s = std::move(idle_.back());
                idle_.pop_back();
                return s;
            }
        }
        return std::make_unique<Slot>();
    }
    // Needs a slot with a non-null easy handle that has already been removed from its multi
    // handle. A slot over the limit is destroyed with the parameter, after the lock is gone.
    void give(std::unique_ptr<Slot> s) {
        // The reset drops options that point into the finished call's stack, such as the error
        // buffer and the callback data, but leaves the connections held by the multi handle.
        curl().easy_reset(s->easy);
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Slot>> idle_;
};

SlotPool& pool() {
    static SlotPool* p = new SlotPool();  // never destroyed: calls may run during exit
    return *p;
}

std::string lowerFirst(std::string s) {
    // The cast matters: tolower() is undefined for negative values, which a plain char can hold
    // for bytes above 0x7f.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string trimRight(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// State shared with libcurl's callbacks for one call.
struct Transfer {
    const Request* req = nullptr;
    Response* resp = nullptr;
    // Lets onBody() choose a size limit while the body is arriving; the status given to the caller
    // is read from libcurl at the end.
    int status = 0;  // of the response whose headers were seen last
};

// libcurl passes one complete header line per call, not null-terminated. Returning anything other
// than the full length would abort the transfer, so lines that are skipped still return it.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response begins (a redirect or an interim 1xx): start over.
        t->resp->headers.clear();
        auto sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404,
        // and "HTTP/2 200" gives 200. Without a space the status is 0, which onBody() treats as an
        // error status.
        t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return len;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers lands here, as it has no colon.
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated names are kept as separate entries in order of arrival, which matters for fields
    // such as Set-Cookie.
    t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
}

// Appends a chunk up to the limit that applies. With a limit of 10, 8 bytes stored and 5 arriving,
// 2 are added and the body is marked truncated. A body of exactly 10 bytes passes unmarked. A
// limit of 0 means no limit.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    size_t cap = t->req->bodyCap;
    // A separate limit for responses outside 200 to 299, used when it is set; otherwise the normal
    // limit covers them too.
    if (t->req->errorBodyCap && (t->status < 200 || t->status > 299)) cap = t->req->errorBodyCap;
    std::string& body = t->resp->body;
    if (cap && body.size() + len > cap) {
        body.append(data, cap - body.size());
        t->resp->truncated = true;
        return 0;  // stops the transfer; reported as a complete (cut) body
    }
    body.append(data, len);
    return len;
}

// The pieces of an http(s) URL that decide where it goes.
struct Authority {
    std::string scheme;  // lower case
    std::string userinfo;
    std::string host;  // lower case; an IPv6 literal keeps its brackets
    std::string port;  // digits, or empty for the scheme's default
};

// Nothing for a URL without "scheme://", or whose authority holds a character
// no host name or port has (a backslash, white space, a control character),
// so that what is checked is exactly where the transfer goes.
std::optional<Authority> parseAuthority(std::string_view url) {
    auto s = url.find("://");
    if (s == std::string_view::npos || s == 0) return std::nullopt;
    Authority a;
    a.scheme = core::asciiLower(url.substr(0, s));
    if (a.scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") != std::string::npos) return std::nullopt;
    std::string_view rest = url.substr(s + 3);
    // The authority ends at the first of these characters, so an "@" or ":" in the path or query
    // can't be mistaken for part of it.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        a.userinfo = std::string(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    for (unsigned char c : rest)
        if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '%') return std::nullopt;
    std::string_view port;
    // An IPv6 literal contains colons, so its port is looked for after the closing bracket.
    // "[::1]:8080" gives host "[::1]" and port "8080"; anything but a colon after the bracket is
    // rejected.
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = core::asciiLower(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        auto colon = rest.find(':');
        a.host = core::asciiLower(rest.substr(0, colon));
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    a.port = std::string(port);
    if (a.host.empty()) return std::nullopt;
    return a;
}

// localhost, [::1], or 127.0.0.0/8 written as four decimal parts.
bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        std::string_view p = host.substr(i, j - i);
        // The length and digit tests come first so that stoi() can't throw on the next step.
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (std::stoi(std::string(p)) > 255) return false;
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}

// Finds a host to show in an error message. It is more lenient than parseAuthority(): it accepts a
// URL without a scheme and keeps the case as written.
std::string hostOf(std::string_view url) {
    auto s = url.find("://");
    std::string_view rest = s == std::string_view::npos ? url : url.substr(s + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// Turns a libcurl failure into an error text and code. The order sets the priority: a failed
// lookup, then the system error number, then a closed connection or timeout, and last libcurl's
// own text. A refused connection gets its own code so that callers can tell it from other
// transport failures.
core::Error transportError(const std::string& prefix, CURLcode rc, long osErrno, const char* errbuf,
                           std::string_view url) {
    if (rc == CURLE_COULDNT_RESOLVE_HOST)
        return core::Error(prefix + ": lookup " + hostOf(url) + ": no such host", kTransport);
    if (osErrno != 0) {
        const char* op = rc == CURLE_COULDNT_CONNECT ? "connect"
                         : rc == CURLE_SEND_ERROR    ? "write"
                         : rc == CURLE_RECV_ERROR    ? "read"
                                                     : "";
        std::string cause = core::sysText(static_cast<int>(osErrno));
        std::string text = prefix + ": " + (*op ? std::string(op) + ": " : std::string()) + cause;
        return core::Error(std::move(text), osErrno == ECONNREFUSED ? kConnectionRefused : kTransport);
    }
    if (rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE)
        return core::Error(prefix + ": server closed the connection: unexpected EOF", kTransport);
    if (rc == CURLE_OPERATION_TIMEDOUT) return core::Error(prefix + ": i/o timeout", kTimeout);
    std::string detail = trimRight(errbuf ? errbuf : "");
    // The error buffer can be left empty, so the generic text for the code stands in.
    if (detail.empty()) detail = curl().easy_strerror(rc);
    return core::Error(prefix + ": " + lowerFirst(detail), kTransport);
}

// 30000 becomes "30s", while 1500 stays "1500ms" rather than being rounded.
std::string formatMillis(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

class CurlClient final : public Client {
public:
    core::Result<Response> send(const std::shared_ptr<core::Context>& ctx, const Request& req) override;
};

// Runs one transfer to its end on the calling thread. From adding the easy handle to the multi
// handle until its removal there is no early return: the loop records its outcome in rc or aborted
// and breaks, so the cleanup below it runs on those paths too.
core::Result<Response> CurlClient::send(const std::shared_ptr<core::Context>& ctx, const Request& req) {
    // Starts the error texts, so it is built from the redacted URL: query parameters and user info
    // stay out of messages.
    const std::string prefix = req.method + " " + redactUrl(req.url);
    if (ctx) {
        if (auto e = ctx->err()) return core::fail(core::Error::wrap(prefix, *e));
    }
    // Decided before libcurl sees the URL: a refused request costs no lookup.
    const bool secret = carriesCredential(req);
    if (secret) {
        TRY(checkCredential(req));
    }

    if (const auto& lib = curlLibrary(); !lib) return core::fail(core::Error(prefix + ": " + lib.error().message(), kTransport));
    auto slot = pool().take();
    // An incomplete slot is destroyed on return instead of going back to the pool, where give()
    // would reset a null handle.
    if (!slot->multi || !slot->easy) return core::fail(core::Error(prefix + ": cannot create transfer", kTransport));
    CURL* e = slot->easy;
    Response resp;
    // This and the error buffer live on the stack while libcurl holds pointers to them, which
    // holds up because the handle is reset before this function returns.
    Transfer t{&req, &resp, 0};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Stops libcurl from using signals for its timeouts, which would be a problem in a program
    // with several threads.
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect could lead a key to another host, or from https to http.
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects && !secret ? 1L : 0L);
    curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Loopback services never go through a proxy from the environment.
    curl().easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // A key in plain http reaches only the loopback host it names, never a proxy.
    if (secret && core::asciiLower(req.url.substr(0, 5)) == "http:") curl().easy_setopt(e, CURLOPT_PROXY, "");
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);

    // These three methods count as having a body even when it is empty, so that a length of 0 is
    // sent.
    const bool hasBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (req.method == "HEAD") {
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        // libcurl keeps this pointer without copying the data, so the request body must stay
        // unchanged until the transfer ends. The explicit size allows zero bytes inside the body.
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        // Setting post fields makes the request a POST; other methods with a body, even a GET,
        // replace just the method name.
        if (req.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
        curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_slist* hdrs = nullptr;
    bool hasContentType = false;
    for (const auto& [k, v] : req.headers) {
        if (core::equalFoldAscii(k, "Content-Type")) hasContentType = true;
        std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
        hdrs = curl().slist_append(hdrs, line.c_str());
    }
    // No made-up content type, and no waiting for "100 Continue" on large bodies.
    if (hasBody && !hasContentType) hdrs = curl().slist_append(hdrs, "Content-Type:");
    // The list is not copied by libcurl either, so it is freed only after the easy handle has left
    // the multi handle.
    hdrs = curl().slist_append(hdrs, "Expect:");
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

    std::optional<Clock::time_point> ownDeadline;
    // A timeout of zero or less means no limit of its own; the context can still end the call.
    if (req.timeout.count() > 0) ownDeadline = Clock::now() + req.timeout;
    std::optional<Clock::time_point> ctxDeadline = ctx ? ctx->deadline() : std::nullopt;

    curl().multi_add_handle(slot->multi, e);
    std::optional<core::Error> aborted;
    CURLcode rc = CURLE_OK;
    {
        // A cancellation wakes the poll at once; deadlines bound its wait below.
        std::optional<std::stop_callback<std::function<void()>>> wake;
        // multi_wakeup() may be called from another thread, and a wake that arrives between polls
        // makes the next poll return at once. Destroying the callback waits for one that is still
        // running, so the inner scope has to end before the slot is given back and another call
        // can take it.
        if (ctx) {
            CURLM* m = slot->multi;
            wake.emplace(ctx->stopToken(), std::function<void()>([m] { curl().multi_wakeup(m); }));
        }
        bool finished = false;
        while (!finished) {
            int running = 0;
            CURLMcode mc = curl().multi_perform(slot->multi, &running);
            if (mc != CURLM_OK) {
                aborted = core::Error(prefix + ": " + lowerFirst(curl().multi_strerror(mc)), kTransport);
                break;
            }
            int queued = 0;
            // Completion is looked at before cancellation and deadlines, so a transfer that has
            // just finished is returned even if its time ran out in the same round.
            while (CURLMsg* msg = curl().multi_info_read(slot->multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                    rc = msg->data.result;
                    finished = true;
                }
            }
            if (finished) break;
            if (ctx) {
                if (auto err = ctx->err()) {
                    aborted = core::Error::wrap(prefix, *err);
                    break;
                }
            }
            auto now = Clock::now();
            if (ownDeadline && now >= *ownDeadline) {
                aborted = core::Error(prefix + ": client timeout exceeded after " + formatMillis(req.timeout), kTimeout);
                break;
            }
            auto wait = std::chrono::milliseconds(1000);
            // Takes the nearest deadline, with one second as the upper bound: 300 ms left gives a
            // wait of 300. Rounding up turns 0.4 ms into 1 rather than 0, which would spin. A
            // context deadline just shortens the wait; its expiry is reported through err().
            for (auto d : {ownDeadline, ctxDeadline}) {
                if (!d) continue;
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now);
                if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
            }
            curl().multi_poll(slot->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }
    long osErrno = 0;
    // Both values have to be read before the slot is given back, as another call may then be using
    // the handle.
    curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    long code = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    curl().multi_remove_handle(slot->multi, e);
    curl().slist_free_all(hdrs);
    pool().give(std::move(slot));

    // Tested first because rc is still CURLE_OK after an abort; whatever part of the response had
    // arrived is dropped.
    if (aborted) return core::fail(std::move(*aborted));
    // A write error with the truncated mark comes from onBody() stopping at its limit, and counts
    // as success with a cut body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.truncated))
        return core::fail(transportError(prefix, rc, osErrno, errbuf, req.url));
    resp.status = static_cast<int>(code);
    return resp;
}

}  // namespace

// Ignores case and returns the first match. An empty result can mean a missing header or one with
// an empty value.
std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::equalFoldAscii(k, name)) return v;
    return {};
}

Client& defaultClient() {
    static CurlClient* c = new CurlClient();
    return *c;
}

core::Result<Response> send(const std::shared_ptr<core::Context>& ctx, const Request& req) {
    return defaultClient().send(ctx, req);
}

// Looks at the explicit flag, then known header names, then query parameter names. Values are not
// examined, so an empty key still counts.
bool carriesCredential(const Request& req) {
    if (req.credential) return true;
    static constexpr std::string_view kHeaders[] = {"authorization", "proxy-authorization", "cookie", "x-api-key",
                                                    "xi-api-key",    "x-goog-api-key",      "api-key"};
    for (const auto& [name, value] : req.headers)
        for (std::string_view h : kHeaders)
            if (core::equalFoldAscii(name, h)) return true;
    std::string_view url = req.url;
    auto q = url.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    static constexpr std::string_view kParams[] = {"key", "api_key", "apikey", "api-key", "access_token"};
    // A second "?" also starts a parameter: an endpoint that already held a
    // query gets "...?key=" appended after it.
    while (!query.empty()) {
        // "?alt=sse?key=abc" is split into "alt=sse" and "key=abc", and the second one matches. A
        // bare "key" without "=" matches as well.
        auto amp = query.find_first_of("&?");
        std::string_view pair = query.substr(0, amp);
        std::string_view name = pair.substr(0, pair.find('='));
        for (std::string_view p : kParams)
            if (core::equalFoldAscii(name, p)) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// Any host will do over https. Plain http needs a loopback host and no user info, and a URL that
// can't be parsed is refused.
bool credentialAllowed(std::string_view url) {
    auto a = parseAuthority(url);
    if (!a) return false;
    if (a->scheme == "https") return true;
    return a->scheme == "http" && a->userinfo.empty() && isLoopbackHost(a->host);
}

core::Status checkCredential(const Request& req) {
    if (!carriesCredential(req) || credentialAllowed(req.url)) return {};
    return core::fail(core::Error(req.method + " " + redactUrl(req.url) +
                                      ": refusing to send a credential to an address that is neither https nor loopback",
                                  kInsecureCredential));
}

std::string origin(std::string_view url) {
    auto a = parseAuthority(url);
    if (!a || !a->userinfo.empty() || (a->scheme != "http" && a->scheme != "https")) return {};
    std::string port = a->port;
    while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
    if (port.empty()) port = a->scheme == "https" ? "443" : "80";
    return a->scheme + "://" + a->host + ":" + port;
}

std::string redactUrl(std::string_view url) {
    // Cutting the query and fragment first means that just a "/" can end the authority below.
    url = url.substr(0, url.find_first_of("?#"));
    auto s = url.find("://");
    if (s == std::string_view::npos) return std::string(url);
    std::string_view authority = url.substr(s + 3);
    authority = authority.substr(0, authority.find('/'));
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, s + 3));
    out.append(url.substr(s + 3 + at + 1));
    return out;
}

// Encodes byte by byte, so a UTF-8 character becomes several escapes. "a/b" becomes "a%2Fb" and
// stays one segment. A "%" is encoded too, so passing text that is already escaped escapes it
// twice.
std::string escapePathSegment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace net
