/*
 * Decides whether a request may be answered, and supplies the token and headers that go with it.
 * check returns the first refusal it meets: Host for every request, Sec-Fetch-Site for /api/
 * paths, then Origin and token for methods other than GET and HEAD. The order matters, because the
 * Origin is compared with a Host that has already been accepted.
 */
#include "zarnod/security.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace zarnod {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The Host forms the app answers to, compared without regard to case.
bool allowedHost(std::string_view host, int port) {
    // The port is a required part of the name: at port 4321 a bare "localhost" is refused.
    const std::string p = ":" + std::to_string(port);
    return equalsIgnoreCase(host, "127.0.0.1" + p) || equalsIgnoreCase(host, "localhost" + p);
}

bool sameToken(std::string_view given, std::string_view token) {
    // An empty token would equal a missing header, so it is refused first. CRYPTO_memcmp needs
    // equal lengths, and its time does not depend on where the bytes differ.
    if (token.empty() || given.size() != token.size()) return false;
    return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

bool isStateChanging(std::string_view method) { return method != "GET" && method != "HEAD"; }

std::optional<Refusal> RequestGuard::check(const HttpRequest& req) const {
    const std::string host = req.header("Host");
    if (!allowedHost(host, port)) return Refusal{421, "refused: unknown Host"};
    if (req.path.starts_with("/api/")) {
        const std::string site = req.header("Sec-Fetch-Site");
        // An absent header passes, since not every client sends it. Browsers send "none" for a
        // navigation the user starts, such as a typed address.
        if (!site.empty() && site != "same-origin" && site != "none")
            return Refusal{403, "refused: cross-site request"};
    }
    if (!isStateChanging(req.method)) return std::nullopt;
    const std::string origin = req.header("Origin");
    if (origin.empty()) return Refusal{403, "refused: missing Origin"};
    if (!equalsIgnoreCase(origin, "http://" + host)) return Refusal{403, "refused: foreign Origin"};
    if (!sameToken(req.header(kTokenHeader), token)) return Refusal{403, "refused: missing or wrong token"};
    return std::nullopt;
}

void addSecurityHeaders(HttpResponse& res) {
    res.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                             "media-src 'self'; connect-src 'self'; font-src 'self'; base-uri 'none'; "
                             "form-action 'self'; frame-ancestors 'none'");
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("X-Frame-Options", "DENY");
    res.headers.emplace_back("Referrer-Policy", "no-referrer");
    res.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    res.headers.emplace_back("Cache-Control", "no-store");
}

std::string newToken() {
    unsigned char bytes[32];
    // Anything but 1 means the bytes may not be random, so no token is made from them.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the run token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: 0xa7 gives 10 and 7, written "a7".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace zarnod
