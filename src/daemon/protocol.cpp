/*
 * Turns one request line into a checked Envelope, and results, errors and events back into single
 * lines of JSON. decodeEnvelope() parses the line into a map, then scans the same text again to
 * recover the id as the client spelled it. Params are read one by one through readParam(), and
 * failures of lower layers become IpcError through a table of sentinels. The encoders write their
 * members by hand in sorted order and ask the writer at the end whether all of it could be
 * encoded. Apart from the constant tables, the state kept between calls is a per-thread time
 * prefix in formatUtcNano().
 */
#include "daemon/protocol.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/context.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json_write.h"
#include "core/process.h"
#include "core/timeutil.h"
#include "daemon/json_value.h"
#include "feedback/index.h"
#include "signals/lifecycle.h"
#include "tools/executor.h"

namespace oru::daemon {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale, and bytes outside A-Z
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The member of `m` for `key`: the exact key first, then one differing only in case.
const core::Value* member(const core::Map& m, std::string_view key) {
    // The exact spelling has to be tried before the loop: with both "id" and "ID" present, the
    // loop alone could stop at "ID". Among keys that differ only in case, the first in the map's
    // order is taken.
    if (auto it = m.find(key); it != m.end()) return &it->second;
    for (const auto& [k, v] : m)
        if (iequals(k, key)) return &v;
    return nullptr;
}

// The key of `m` that member() picks for `key`.
const std::string* memberKey(const core::Map& m, std::string_view key) {
    // The search order must stay the same as in member(). decodeEnvelope() needs the key itself,
    // since rawMember() looks for that exact spelling in the text.
    if (auto it = m.find(key); it != m.end()) return &it->first;
    for (const auto& [k, v] : m)
        if (iequals(k, key)) return &k;
    return nullptr;
}

// ---- The id as sent ----
// A client matches answers by the id it sent, so a number in an id is echoed
// as its literal text (1e400 stays 1e400; 9007199254740993 keeps its last
// digit) rather than as the nearest 64-bit float. The scanners below read the
// request line, which the parser has already accepted as a JSON object.

std::size_t skipSpace(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    // May equal t.size(), so callers check the bound before they read t[i].
    return i;
}

// The index after the string token that starts at t[i] ('"'); npos when it does not end.
std::size_t stringEnd(std::string_view t, std::size_t i) {
    // The pre-increment steps over the opening quote, which would otherwise be taken for the
    // closing one.
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The index after the value that starts at t[i].
std::size_t valueEnd(std::string_view t, std::size_t i) {
    // Finds where a value stops without decoding it. Strings and brackets are followed to their
    // end, and other values run up to the next delimiter. The result is npos when the text ends
    // too early.
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '"') return stringEnd(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // One counter serves both bracket kinds. That is enough because the parser has already
        // accepted the line, so the pairs are known to match.
        int depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            // Strings are jumped over whole, so brackets inside them do not count: in
            // [1,{"a":"]"}] the quoted bracket leaves the depth at 2.
            if (c == '"') {
                i = stringEnd(t, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            // The decrement runs only for a closing bracket, thanks to the short-circuit. The
            // bracket that brings the depth back to 0 is part of the value, hence i + 1.
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return std::string_view::npos;
    }
    // Numbers, true, false and null have no end mark of their own. If t[i] is already a delimiter,
    // the result is i itself, an empty value, which literalValue() refuses.
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
           t[i] != '\n' && t[i] != '\r')
        ++i;
    return i;
}

std::optional<std::string> decodeStringToken(std::string_view token) {
    if (token.size() >= 2 && token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    auto v = parseJsonValue(token);
    if (!v || !v->asString()) return std::nullopt;
    return *v->asString();
}

// The text of the last top-level member of the object `t` whose key is `key`
// (a later duplicate wins, as in the decoded map).
std::optional<std::string_view> rawMember(std::string_view t, const std::string& key) {
    // The scan goes on to the end of the object instead of stopping at the first hit: for
    // {"id":1,"id":2} it first holds "1" and then "2". Nested members are not seen, because
    // valueEnd() passes over each value as a whole.
    std::optional<std::string_view> found;
    std::size_t i = skipSpace(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    i = skipSpace(t, i + 1);
    // Ends at the closing brace, or at anything else that cannot start a key.
    while (i < t.size() && t[i] == '"') {
        const std::size_t keyEnd = stringEnd(t, i);
        if (keyEnd == std::string_view::npos) return std::nullopt;
        auto k = decodeStringToken(t.substr(i, keyEnd - i));
        i = skipSpace(t, keyEnd);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = skipSpace(t, i + 1);
        const std::size_t end = valueEnd(t, i);
        if (end == std::string_view::npos) return std::nullopt;
        // The view points into `t`, so the request line must outlive it.
        if (k && *k == key) found = t.substr(i, end - i);
        i = skipSpace(t, end);
        if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
    }
    return found;
}

// The value at t[i], numbers kept as their literal text; nothing when the text
// is not what the parser accepted (the caller then falls back).
std::optional<core::Value> literalValue(std::string_view t, std::size_t& i, int depth) {
    // Bounds the recursion on deeply nested ids. The id itself is depth 0; past the limit the
    // whole result is dropped and decodeEnvelope() falls back to idValue().
    if (depth > 1100) return std::nullopt;
    i = skipSpace(t, i);
    if (i >= t.size()) return std::nullopt;
    const char c = t[i];
    if (c == '"') {
        const std::size_t end = stringEnd(t, i);
        if (end == std::string_view::npos) return std::nullopt;
        auto s = decodeStringToken(t.substr(i, end - i));
        i = end;
        if (!s) return std::nullopt;
        return core::Value(std::move(*s));
    }
    // Lists and objects share one loop. `close` tells which bracket ends it, and just one of
    // `list` and `map` gets filled. For an empty [] or {} the loop body does not run.
    if (c == '[' || c == '{') {
        const char close = c == '[' ? ']' : '}';
        core::List list;
        core::Map map;
        i = skipSpace(t, i + 1);
        while (i < t.size() && t[i] != close) {
            std::string key;
            if (c == '{') {
                const std::size_t keyEnd = stringEnd(t, i);
                if (t[i] != '"' || keyEnd == std::string_view::npos) return std::nullopt;
                auto k = decodeStringToken(t.substr(i, keyEnd - i));
                if (!k) return std::nullopt;
                key = std::move(*k);
                i = skipSpace(t, keyEnd);
                if (i >= t.size() || t[i] != ':') return std::nullopt;
                // Steps over the colon; the recursive call skips the space after it.
                ++i;
            }
            // The call moves `i` past the nested value, so the loop continues right behind it.
            auto v = literalValue(t, i, depth + 1);
            if (!v) return std::nullopt;
            // Assignment rather than insertion, so a repeated key keeps its last value, in line
            // with rawMember().
            if (c == '{') map[std::move(key)] = std::move(*v);
            else list.push_back(std::move(*v));
            i = skipSpace(t, i);
            if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
        }
        // The text ended before the closing bracket was found.
        if (i >= t.size()) return std::nullopt;
        ++i;
        return c == '[' ? core::Value(std::move(list)) : core::Value(std::move(map));
    }
    // Cannot be npos here: `i` is inside the text, and strings and brackets were handled above.
    const std::size_t end = valueEnd(t, i);
    const std::string_view word = t.substr(i, end - i);
    i = end;
    if (word == "null") return core::Value();
    if (word == "true") return core::Value(true);
    if (word == "false") return core::Value(false);
    // A delimiter stands where a value should be. Returning nothing also keeps the loop above from
    // going round without moving `i`.
    if (word.empty()) return std::nullopt;
    // Whatever is left is taken as a number and kept letter for letter, so 2.50 goes back as 2.50.
    // There is no check of the digits here; it relies on the parser having accepted the line.
    return core::Value::NumberLiteral(std::string(word));
}

// Ids pass through a 64-bit float, as in the clients' own decoders (the
// fallback when the id's text cannot be found again).
core::Value idValue(const core::Value& v) {
    // Converts integers at any depth by rebuilding lists and maps; other kinds are returned
    // unchanged. 9007199254740993 has no exact 64-bit float and becomes 9007199254740992 on this
    // path.
    switch (v.kind()) {
    case core::Value::Kind::Int: return core::Value(double(*v.asInt()));
    case core::Value::Kind::Uint: return core::Value(double(*v.asUint()));
    case core::Value::Kind::List: {
        core::List l;
        for (const auto& x : *v.asList()) l.push_back(idValue(x));
        return core::Value(std::move(l));
    }
    case core::Value::Kind::Map: {
        core::Map m;
        for (const auto& [k, x] : *v.asMap()) m[k] = idValue(x);
        return core::Value(std::move(m));
    }
    default: return v;
    }
}

// The words for a JSON type in mismatch messages. The four numeric kinds share "number", which
// readParam() also uses to tell a number that does not fit from a value of another type.
std::string_view jsonTypeWord(const core::Value& v) {
    switch (v.kind()) {
    case core::Value::Kind::Bool: return "bool";
    case core::Value::Kind::Int:
    case core::Value::Kind::Uint:
    case core::Value::Kind::Float:
    case core::Value::Kind::Number: return "number";
    case core::Value::Kind::String: return "string";
    case core::Value::Kind::List: return "array";
    case core::Value::Kind::Map: return "object";
    default: return "null";
    }
}

// Go spellings of the types, since the mismatch texts have the form of Go's encoding/json errors.
std::string_view kindWord(FieldKind k) {
    switch (k) {
    case FieldKind::String: return "string";
    case FieldKind::Bool: return "bool";
    case FieldKind::Int: return "int";
    case FieldKind::StringList: return "[]string";
    case FieldKind::Object: return "map[string]interface {}";
    case FieldKind::List: return "[]interface {}";
    }
    return "";
}

// Integers are tried first so that they print with all their digits; the rest goes through the
// JSON float format, where 1e300 reads 1e+300. A value with no numeric form gives an empty string.
std::string numberText(const core::Value& v) {
    if (auto i = v.asInt()) return std::to_string(*i);
    if (auto u = v.asUint()) return std::to_string(*u);
    std::string s;
    if (auto f = v.toFloat()) core::appendJsonFloat(s, *f);
    return s;
}

}  // namespace

IpcError ipcError(std::string code, std::string message, core::Map details) {
    return IpcError{std::move(code), std::move(message), std::move(details)};
}

core::Error errDaemonBusy() { return core::Error("daemon is busy", kErrDaemonBusy); }

// For handlers that fail with a core::Error. Unlike missingParam() it has no details; the sentinel
// alone makes it INVALID_PARAMS in errorCode().
core::Error missingParamError(std::string_view key) {
    return core::Error("missing required param '" + std::string(key) + "'", kErrInvalidParams);
}

namespace {

// The protocol code of each sentinel that has one; every other failure is IO_ERROR.
struct CodeOf {
    std::string_view sentinel, code;
};
// Searched from the top, first match wins. A new sentinel needs a row here, or its errors are
// answered as IO_ERROR.
constexpr CodeOf kCodes[] = {
    {kErrDaemonBusy, "BUSY"},
    {kErrQueueFull, "BUSY"},
    {core::kCanceled, "CANCELED"},
    {kErrInvalidParams, "INVALID_PARAMS"},
    {tools::kBadCommandParams, "INVALID_PARAMS"},
    {signals::kSignalNotFound, "NOT_FOUND"},
    {core::kExecutableNotFound, "NOT_FOUND"},
    {tools::kBadToolOutput, "SCHEMA_ERROR"},
    {feedback::kBadIndex, "SCHEMA_ERROR"},
};

}  // namespace

std::string errorCode(const core::Error& e) {
    for (const auto& c : kCodes)
        if (e.is(c.sentinel)) return std::string(c.code);
    return "IO_ERROR";
}

IpcError mapErrorToIpc(const core::Error& e) {
    // The text is fixed, so whatever was wrapped around the cancellation, as in "outer: context
    // canceled", does not reach the client.
    if (e.is(core::kCanceled)) return IpcError{"CANCELED", "operation canceled", {}};
    return IpcError{errorCode(e), e.message(), {}};
}

// The order of the steps decides what an error can carry. The kinds of "method" and "type" are
// checked before the id is read, so {"method":5,"id":2} is answered with a null id. The later
// checks run with out.id filled and give it back.
std::optional<EnvelopeError> decodeEnvelope(std::string_view line, Envelope& out) {
    auto invalidJson = [] {
        return EnvelopeError{core::Value(), ipcError("INVALID_REQUEST", "invalid JSON request")};
    };
    auto parsed = parseJsonValue(line);
    if (!parsed || !parsed->asMap()) return invalidJson();
    const core::Map& m = *parsed->asMap();

    std::string method, type;
    core::Value v;
    // A null counts as absent here: it passes, and the empty method is reported further down as a
    // missing field. Any other non-string makes the whole line invalid.
    if (const core::Value* x = member(m, "method")) {
        if (const std::string* s = x->asString()) method = *s;
        else if (!x->isNull()) return invalidJson();
    }
    if (const core::Value* x = member(m, "type")) {
        if (const std::string* s = x->asString()) type = *s;
        else if (!x->isNull()) return invalidJson();
    }
    // The key is settled first, in the decoded map, and its value is then looked up in the text
    // under that same spelling. For {"Id":1,"ID":2.50} both steps thus speak of the same member.
    if (const std::string* key = memberKey(m, "id")) {
        std::optional<core::Value> sent;
        if (auto raw = rawMember(line, *key)) {
            std::size_t at = 0;
            sent = literalValue(*raw, at, 0);
        }
        out.id = sent ? std::move(*sent) : idValue(m.at(*key));
    }
    if (const core::Value* x = member(m, "v")) v = *x;

    // Trimmed before the test for empty, so a method of blanks is missing too.
    method = std::string(core::trimSpace(method));
    if (method.empty())
        return EnvelopeError{out.id, ipcError("INVALID_REQUEST", "missing required field 'method'",
                                              core::Map{{"field", core::Value("method")}})};
    // An absent, null or empty type passes as a request.
    if (!type.empty() && type != "req")
        return EnvelopeError{out.id, ipcError("INVALID_REQUEST", "field 'type' must be 'req'",
                                              core::Map{{"field", core::Value("type")}})};
    // A request without a version, or with null, is taken as the current one. Of the numbers, 1.9
    // truncates to 1 and passes, while 2 and 1e300 are refused. Strings are set aside first, so
    // "1" is refused as well.
    if (!v.isNull()) {
        // Compared as a float truncated toward zero; never converted to an integer first.
        auto f = v.kind() == core::Value::Kind::String ? std::nullopt : v.toFloat();
        if (!f || !std::isfinite(*f) || std::trunc(*f) != double(kProtocolVersion))
            return EnvelopeError{out.id, ipcError("INVALID_REQUEST", "unsupported protocol version",
                                                  core::Map{{"expected", core::Value(kProtocolVersion)},
                                                            {"field", core::Value("v")}})};
    }
    if (auto it = m.find("params"); it != m.end()) {
        out.hasParams = true;
        out.params = it->second;
        if (!out.params.asMap())
            return EnvelopeError{out.id, ipcError("INVALID_PARAMS", "params must be an object")};
    }
    out.method = std::move(method);
    return std::nullopt;
}

// Has three outcomes: an error for a wrong type; no error with `present` false for an absent or
// null member; no error with `present` true and `out` filled. In the first two `out` is left
// alone, so a caller's default survives.
std::optional<IpcError> readParam(const core::Map& params, std::string_view key, FieldKind kind, core::Value& out,
                                  bool& present) {
    present = false;
    const core::Value* x = member(params, key);
    if (!x || x->isNull()) return std::nullopt;
    // Names the field by the caller's `key`, not by the spelling the client used: "TOPICS" with a
    // bad value is reported as topics.
    auto mismatch = [&](std::string got) {
        return ipcError("INVALID_PARAMS", "failed to parse params: json: cannot unmarshal " + got + " into field " +
                                              std::string(key) + " of type " + std::string(kindWord(kind)));
    };
    switch (kind) {
    case FieldKind::String:
        if (!x->asString()) return mismatch(std::string(jsonTypeWord(*x)));
        out = *x;
        break;
    case FieldKind::Bool:
        if (!x->asBool()) return mismatch(std::string(jsonTypeWord(*x)));
        out = *x;
        break;
    // A number that does not fit is quoted with its value, as in "number 1e+300"; other types are
    // named by their word alone.
    case FieldKind::Int:
        // Only integral values inside the int64 range; 1e300 or 1.5 are refused, never converted.
        if (auto i = x->asInt()) out = core::Value(*i);
        else if (jsonTypeWord(*x) == "number") return mismatch("number " + numberText(*x));
        else return mismatch(std::string(jsonTypeWord(*x)));
        break;
    case FieldKind::StringList: {
        const core::List* l = x->asList();
        if (!l) return mismatch(std::string(jsonTypeWord(*x)));
        // Built aside, so a bad item leaves `out` untouched. The message then names the type of
        // the item, not of the list: ["a",1] reports number.
        core::List items;
        for (const auto& item : *l) {
            if (item.isNull()) items.push_back(core::Value(""));
            else if (item.asString()) items.push_back(item);
            else return mismatch(std::string(jsonTypeWord(item)));
        }
        out = core::Value(std::move(items));
        break;
    }
    case FieldKind::Object:
        if (!x->asMap()) return mismatch(std::string(jsonTypeWord(*x)));
        out = *x;
        break;
    case FieldKind::List:
        if (!x->asList()) return mismatch(std::string(jsonTypeWord(*x)));
        out = *x;
        break;
    }
    // Reached only when one of the cases above has stored a value in `out`.
    present = true;
    return std::nullopt;
}

// The details give the key on its own, so a client need not take it out of the message.
IpcError missingParam(std::string_view key) {
    return ipcError("INVALID_PARAMS", "missing required param '" + std::string(key) + "'",
                    core::Map{{"param", core::Value(key)}});
}

namespace {

// Must be called inside an open object. The members go out in sorted order, code, details,
// message, so a new one belongs at its sorted place.
void writeError(core::JsonWriter& w, const IpcError& err) {
    w.key("error");
    w.beginObject();
    w.member("code", err.code);
    if (!err.details.empty()) {
        w.key("details");
        core::WriteMap(w, err.details);
    }
    w.member("message", err.message);
    w.endObject();
}

// Builds both forms of an answer; the callers pass either `result` or `err`, the other being null.
// When `ok` comes back false the returned text is not to be sent.
std::string encodeResponseWith(const core::Value& id, const core::Value* result, const IpcError* err, bool& ok) {
    core::JsonWriter w;
    w.beginObject();
    // "error" sorts before "id" and "result" after "ok", which is why the two are written at
    // different places.
    if (err) writeError(w, *err);
    w.key("id");
    core::WriteValue(w, id);
    w.member("ok", err == nullptr);
    if (result) {
        w.key("result");
        core::WriteValue(w, *result);
    }
    w.member("type", "res");
    w.member("v", kProtocolVersion);
    w.endObject();
    ok = w.ok();
    return w.take();
}

}  // namespace

std::string encodeResponse(const core::Value& id, const core::Value& result) {
    bool ok = true;
    std::string line = encodeResponseWith(id, &result, nullptr, ok);
    if (ok) return line;
    // The result is dropped entirely. A NaN in it, for example, gives an answer with "ok":false
    // and the same id.
    return encodeErrorResponse(id, ipcError("IO_ERROR", "failed to encode response: json: unsupported value"));
}

std::string encodeErrorResponse(const core::Value& id, const IpcError& err) {
    bool ok = true;
    std::string line = encodeResponseWith(id, nullptr, &err, ok);
    if (ok) return line;
    // Details that cannot be encoded are left out rather than losing the answer.
    IpcError plain{err.code, err.message, {}};
    return encodeResponseWith(id, nullptr, &plain, ok);
}

std::optional<std::string> encodeEvent(std::string_view topic, const core::Value& payload) {
    core::JsonWriter w;
    w.beginObject();
    // A null payload leaves "data" out instead of writing null.
    if (!payload.isNull()) {
        w.key("data");
        core::WriteValue(w, payload);
    }
    w.member("id", core::newUlid());
    w.member("topic", topic);
    w.member("ts", nowRfc3339Nano());
    w.member("type", "evt");
    w.member("v", kProtocolVersion);
    w.endObject();
    // There is no substitute line as there is for a response, so the caller has to deal with
    // nullopt.
    if (!w.ok()) return std::nullopt;
    return w.take();
}

const std::vector<std::string_view>& topicNames() {
    // Built once, on first use, and shared by reference. The views point at string literals, so
    // they stay valid for the whole run.
    static const std::vector<std::string_view> names = {
        "daemon.started",          "daemon.stopped",           "oru.analysis.started",
        "oru.analysis.queued",     "oru.analysis.progress",    "oru.analysis.active",
        "oru.analysis.completed",  "oru.analysis.failed",      "oru.analysis.cancelled",
        "oru.analysis.log",        "oru.parser.started",       "oru.parser.progress",
        "oru.parser.completed",    "oru.graph.ingest.started", "oru.graph.ingest.progress",
        "oru.graph.ingest.completed", "oru.fs.changed",        "oru.veld.event",
        "oru.workflow.started",    "oru.workflow.progress",    "oru.workflow.completed",
        "oru.workflow.failed",     "oru.workflow.cancelled",   "oru.analysis.suspended"};
    return names;
}

bool isTopic(std::string_view name) {
    for (auto t : topicNames())
        if (t == name) return true;
    return false;
}

// Describes names twice: as a list, which keeps the order given, and as a map from name to
// metadata, for lookup.
core::Value capabilities(std::string_view configuredTransport, std::span<const std::string> methodList) {
    core::List methods, topics;
    core::Map methodMeta, topicMeta;
    const core::Value stable(core::Map{{"stability", core::Value("stable")}});
    for (const auto& m : methodList) {
        methods.push_back(core::Value(m));
        methodMeta[m] = stable;
    }
    for (auto t : topicNames()) {
        topics.push_back(core::Value(t));
        topicMeta[std::string(t)] = stable;
    }
    // The configured transport is reported trimmed but is not compared with the supported ones.
    core::Map transport{{"configured", core::Value(core::trimSpace(configuredTransport))},
                        {"supported", core::Value(core::List{core::Value("stdio"), core::Value("uds")})}};
    return core::Value(core::Map{{"methodMeta", core::Value(std::move(methodMeta))},
                                 {"methods", core::Value(std::move(methods))},
                                 {"protocolVersion", core::Value(kProtocolVersion)},
                                 {"topicMeta", core::Value(std::move(topicMeta))},
                                 {"topics", core::Value(std::move(topics))},
                                 {"transport", core::Value(std::move(transport))}});
}

std::string formatUtcNano(const core::Time& t) {
    // Every answer and event carries a time stamp: the text up to the seconds
    // changes once a second, so each thread keeps it and only the fraction is
    // written per call.
    thread_local std::int64_t cachedSec = core::Time::kZeroSec - 1;
    // Belongs to cachedSec, which starts one second below kZeroSec so that even a zero time fills
    // the prefix on a thread's first call. Being per thread, the pair needs no lock.
    thread_local std::string cachedPrefix;  // "2006-01-02T15:04:05"
    if (t.sec != cachedSec) {
        // The fraction is left at zero so that the text ends right after the seconds, with just
        // the "Z" to remove.
        cachedPrefix = core::formatRfc3339(core::Time{t.sec, 0, 0});
        cachedPrefix.pop_back();  // the "Z"
        // Set last: should the formatter throw, the old second and the old prefix still belong
        // together.
        cachedSec = t.sec;
    }
    std::string out;
    // Room for the longest tail: a dot, nine digits and the "Z".
    out.reserve(cachedPrefix.size() + 11);
    out = cachedPrefix;
    // A zero fraction is left out, dot included. The test also guarantees a nonzero digit, without
    // which the trimming loop below would run off the front of the buffer.
    if (t.nsec > 0 && t.nsec < 1'000'000'000) {
        char frac[9];
        std::uint32_t v = std::uint32_t(t.nsec);
        // Filled from the right, which keeps leading zeros: 500 ns becomes 000000500 and is
        // trimmed to .0000005, while 120000000 becomes .12.
        for (int i = 8; i >= 0; --i, v /= 10) frac[i] = char('0' + v % 10);
        std::size_t len = 9;
        while (frac[len - 1] == '0') --len;
        out.push_back('.');
        out.append(frac, len);
    }
    out.push_back('Z');
    return out;
}

std::string nowRfc3339Nano() { return formatUtcNano(core::now()); }

}  // namespace oru::daemon
