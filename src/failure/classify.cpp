/*
 * Sorts an error into a retry category and supplies the codes that let an HTTP status take part in
 * that sorting. httpStatusCode turns a status into a code an error can carry; ClassifyError looks
 * for such codes first and only then searches the message text. The first test that matches
 * returns, so the order of the tests is part of the result.
 */
#include "failure/classify.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "core/context.h"
#include "net/http.h"

namespace failure {

namespace {

// Entries in these three tables must be lower case: the text is lower-cased before the search, so
// an entry with a capital would never match.
constexpr std::array kCancelledWords = {"context canceled", "signal: killed", "signal: interrupt"};
constexpr std::array kTransientWords = {
    "rate limit",        "rate_limit",     "429",          "connection refused",      "no such host",
    "timeout",           "timed out",      "etimedout",    "i/o timeout",             "deadline exceeded",
    "503 service unavailable", "502 bad gateway", "llm_timeout", "llm_rate_limit", "temporary failure",
    "unexpected eof",    "connection reset", "try again"};
constexpr std::array kConfigurationWords = {
    "401 unauthorized", "403 forbidden",    "api_key not set", "api key not set",  "invalid api key",
    "invalid_api_key",  "authentication failed", "invalid model", "model not found", "unsupported provider"};

// N is deduced, so tables of different lengths share this one search. A word matches anywhere in
// the text, not only as a whole word.
template <std::size_t N>
bool containsAny(const std::string& text, const std::array<const char*, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

}  // namespace

// A status outside the list, such as 500, gives an empty code, so it has no sentinel here for
// ClassifyError to recognise.
std::string_view httpStatusCode(int status) {
    switch (status) {
        case 429:
        case 502:
        case 503:
        case 504: return kHttpTransient;
        case 401:
        case 403: return kHttpAuth;
        default: return {};
    }
}

ErrorCategory ClassifyError(const core::Error& err) {
    // The cause's own code first: it survives any wording around it.
    if (err.is(core::kCanceled)) return ErrorCategory::Cancelled;
    if (err.is(core::kDeadlineExceeded) || err.is(net::kConnectionRefused) || err.is(net::kTimeout) ||
        err.is(kHttpTransient))
        return ErrorCategory::Transient;
    // A rejected key, or a key configured for a plain-http address off this
    // machine (never sent): the voice's configuration, not the line, is wrong.
    if (err.is(kHttpAuth) || err.is(net::kInsecureCredential)) return ErrorCategory::Configuration;

    std::string text = err.message();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.empty()) return ErrorCategory::Permanent;
    if (containsAny(text, kCancelledWords)) return ErrorCategory::Cancelled;
    // Order settles texts that match several tables: "401 unauthorized, try again" is Transient
    // because this search runs before the configuration words.
    if (containsAny(text, kTransientWords)) return ErrorCategory::Transient;
    if (containsAny(text, kConfigurationWords)) return ErrorCategory::Configuration;
    return ErrorCategory::Permanent;
}

}  // namespace failure
