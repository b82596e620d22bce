// The daemon's wire protocol: one JSON object per line.
//
// Requests {"v":1,"id":...,"type":"req","method":...,"params":{...}} are
// decoded and checked here; responses and event envelopes are encoded here
// (canonical JSON, sorted keys). Error values of the handlers (`IpcError`),
// the mapping of lower-layer error texts to protocol codes, the parameter
// readers shared by every method, the request-record decoder and the
// capabilities record live here too. Nothing in this file does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"
#include "core/value.h"

namespace oru::daemon {

inline constexpr int kProtocolVersion = 1;

// An error answered to a client: {"code","message","details"}.
struct IpcError {
    std::string code;
    std::string message;
    core::Map details;  // written only when not empty
};
IpcError ipcError(std::string code, std::string message, core::Map details = {});

// Sentinel codes of core::Error that the protocol maps to its own codes.
inline constexpr std::string_view kErrDaemonBusy = "daemon_busy";      // "daemon is busy" -> BUSY
inline constexpr std::string_view kErrQueueFull = "daemon_queue_full";  // "operation queue is full" -> BUSY
inline constexpr std::string_view kErrInvalidParams = "invalid_params";  // a request's params refused -> INVALID_PARAMS
core::Error errDaemonBusy();
// "missing required param '<key>'" as a handler's error (INVALID_PARAMS).
core::Error missingParamError(std::string_view key);

// The protocol code of the sentinel `e` carries: BUSY, CANCELED,
// INVALID_PARAMS (a refused param, here or in the outside tool's command),
// NOT_FOUND (an unknown signal, a tool missing from PATH), SCHEMA_ERROR (tool
// output or a stored feedback index that does not decode); else IO_ERROR.
// The code never depends on the message text.
std::string errorCode(const core::Error& e);
// A handler's error as a protocol error: its code, its text (a cancellation
// reads "operation canceled").
IpcError mapErrorToIpc(const core::Error& e);

// A decoded request line.
struct Envelope {
    core::Value id;           // as sent (numbers as 64-bit floats), null when absent
    std::string method;       // trimmed
    bool hasParams = false;   // a non-null "params" member was present
    core::Value params;       // the "params" value when present
};

// Decodes and checks one request line. The error carries the request's id
// when the line could be decoded far enough to know it.
struct EnvelopeError {
    core::Value id;
    IpcError error;
};
std::optional<EnvelopeError> decodeEnvelope(std::string_view line, Envelope& out);

// The kinds of a request's params members.
enum class FieldKind { String, Bool, Int, StringList, Object, List };

// Reads the member of `params` for `key` (exact key first, then one differing
// only in case) as `kind` into `out`: a string, a bool, an int64 (integral
// values in range only), a list of strings (null items as ""), an object, a
// list of any values.
// `present` is false for an absent or null member. A member of another type is
// "failed to parse params: json: cannot unmarshal ..." (INVALID_PARAMS).
std::optional<IpcError> readParam(const core::Map& params, std::string_view key, FieldKind kind, core::Value& out,
                                  bool& present);
// "missing required param '<key>'" (INVALID_PARAMS, details {"param": key}).
IpcError missingParam(std::string_view key);

// Encoded lines (without the trailing newline).
// A response whose result cannot be encoded becomes an IO_ERROR answer with
// the same id, never silence.
std::string encodeResponse(const core::Value& id, const core::Value& result);
std::string encodeErrorResponse(const core::Value& id, const IpcError& err);
// An event envelope with a fresh ULID and the current time; nullopt when the
// payload cannot be encoded.
std::optional<std::string> encodeEvent(std::string_view topic, const core::Value& payload);

// The topics in the order the capabilities list them.
const std::vector<std::string_view>& topicNames();
bool isTopic(std::string_view name);
// The capabilities record: `methods` (the bound methods, in binding order),
// the topics, the protocol version and the transports.
core::Value capabilities(std::string_view configuredTransport, std::span<const std::string> methods);

// The current UTC time, RFC 3339 with up to nine fractional digits.
std::string nowRfc3339Nano();
// `t` in UTC in that form.
std::string formatUtcNano(const core::Time& t);

}  // namespace oru::daemon
