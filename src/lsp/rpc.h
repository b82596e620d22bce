// JSON-RPC 2.0 around the daemon's typed method binder, and the readers of the
// editor protocol's small records (document identifiers, positions, ranges,
// file URIs).
//
// Every incoming message is classified once: a request (a method and an id),
// a notification (a method, no id), a response to one of the server's own
// requests (an id and a result or an error, no method), or something invalid.
// Requests and notifications run through the bound methods; what a
// notification's method returns, or fails with, is never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "daemon/binder.h"
#include "lsp/text.h"

namespace lsp {

// Error codes of the protocol, by the IpcError code the handlers use.
inline constexpr std::string_view kParseError = "PARSE_ERROR";                     // -32700
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";             // -32600
inline constexpr std::string_view kMethodNotFound = "METHOD_NOT_FOUND";            // -32601
inline constexpr std::string_view kInvalidParams = "INVALID_PARAMS";               // -32602
inline constexpr std::string_view kServerNotInitialized = "SERVER_NOT_INITIALIZED";  // -32002
inline constexpr std::string_view kRequestCancelled = "REQUEST_CANCELLED";         // -32800
inline constexpr std::string_view kRequestFailed = "REQUEST_FAILED";               // -32803
// Anything else is an internal error (-32603).
std::int64_t errorNumber(std::string_view code);

// The JSON-RPC 2.0 envelopes for the binder.
const oru::daemon::Envelopes& rpcEnvelopes();

struct Message {
    enum class Kind { Request, Notification, Response, Invalid } kind = Kind::Invalid;
    oru::daemon::Envelope envelope;  // method, id and params of a request or notification
    core::Value result;              // a response's result
    core::Value error;               // a response's error object (null when it succeeded)
    oru::daemon::IpcError problem;   // why an invalid message is invalid
};
// Decodes one message body.
Message classify(std::string_view body);

// Encoded messages (without framing).
std::string notification(std::string_view method, const core::Value& params);
std::string request(const core::Value& id, std::string_view method, const core::Value& params);

// Readers of the small records. Each returns nothing when the member is
// missing or of the wrong shape.
std::optional<std::string> uriOf(const core::Map& textDocument);
std::optional<Position> positionOf(const core::Value& v);
std::optional<Range> rangeOf(const core::Value& v);
core::Value toValue(Position p);
core::Value toValue(const Range& r);

// "file:///a%20b/c.fountain" -> "/a b/c.fountain"; nothing for another scheme
// or a host other than localhost.
std::optional<std::string> uriToPath(std::string_view uri);
// "/a b/c.fountain" -> "file:///a%20b/c.fountain".
std::string pathToUri(std::string_view path);

// An invalid-params error with `message`.
oru::daemon::IpcError invalidParams(std::string message);

}  // namespace lsp
