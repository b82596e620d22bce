/*
 * Turns message bodies into classified messages and builds the JSON text that goes back. A body is
 * parsed, with one more try after mending its UTF-8, and then sorted by its id, method, params,
 * result and error members. The envelope class puts this in the form the daemon's binder expects,
 * and outgoing messages share one encoder that adds the protocol version. The remaining functions
 * convert positions, ranges and file URIs, giving nothing on malformed input instead of throwing.
 */
#include "lsp/rpc.h"

#include "daemon/json_value.h"

namespace lsp {

namespace daemon = oru::daemon;

// A code not listed here falls through to the internal error number, so a new protocol code needs
// its own line to reach the editor as itself.
std::int64_t errorNumber(std::string_view code) {
    if (code == kParseError) return -32700;
    if (code == kInvalidRequest) return -32600;
    if (code == kMethodNotFound) return -32601;
    if (code == kInvalidParams) return -32602;
    if (code == kServerNotInitialized) return -32002;
    if (code == kRequestCancelled) return -32800;
    if (code == kRequestFailed) return -32803;
    return -32603;
}

namespace {

std::string encode(core::Map m) {
    m.emplace("jsonrpc", core::Value("2.0"));
    auto text = daemon::encodeJsonValue(core::Value(std::move(m)));
    if (text) return std::move(*text);
    // A value that cannot be written (never built by this server) still answers.
    return R"({"error":{"code":-32603,"message":"failed to encode message"},"id":null,"jsonrpc":"2.0"})";
}

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD;
// false when there was none. An editor may send a binary file's bytes as they are.
bool replaceInvalidUtf8(std::string_view text, std::string& out) {
    bool changed = false;
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence, and 0 marks a byte that cannot start
        // one. 0xC0 and 0xC1 are left out because they could only begin overlong forms, and bytes
        // above 0xF4 because they lie beyond the last code point. For 0xC3, the top three bits are
        // 110, so n is 2.
        int n = c < 0x80 ? 1 : (c >> 5) == 0x6 && c >= 0xC2 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E && c <= 0xF4 ? 4 : 0;
        bool ok = n > 0 && i + std::size_t(n) <= text.size();
        for (int k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one
            // from 0xA0 up would encode a surrogate; neither is valid UTF-8.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // The same for four bytes: 0xF0 followed by less than 0x90 is overlong, and 0xF4
            // followed by 0x90 or more passes U+10FFFF.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (!ok) {
            out.append("\xEF\xBF\xBD");
            // Only one byte is given up, so valid text right after it survives: the bytes C3 28
            // become U+FFFD followed by "(".
            ++i;
            changed = true;
            continue;
        }
        out.append(text.substr(i, std::size_t(n)));
        i += std::size_t(n);
    }
    return changed;
}

class RpcEnvelopes final : public daemon::Envelopes {
public:
    std::optional<daemon::EnvelopeError> decode(std::string_view line, daemon::Envelope& out) const override {
        Message m = classify(line);
        if (m.kind == Message::Kind::Request || m.kind == Message::Kind::Notification) {
            out = std::move(m.envelope);
            return std::nullopt;
        }
        // A response has nothing for the binder to run, so it is turned into an error with a null
        // id. Code that expects responses has to call classify itself.
        if (m.kind == Message::Kind::Response)
            return daemon::EnvelopeError{core::Value(), daemon::ipcError(std::string(kInvalidRequest), "not a request")};
        return daemon::EnvelopeError{m.envelope.id, m.problem};
    }
    std::string result(const core::Value& id, const core::Value& result) const override {
        return encode(core::Map{{"id", id}, {"result", result}});
    }
    std::string error(const core::Value& id, const daemon::IpcError& err) const override {
        core::Map e{{"code", core::Value(errorNumber(err.code))}, {"message", core::Value(err.message)}};
        // The data member is left out altogether when there are no details.
        if (!err.details.empty()) e.emplace("data", core::Value(err.details));
        return encode(core::Map{{"error", core::Value(std::move(e))}, {"id", id}});
    }
};

const core::Value* member(const core::Map& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

std::optional<int> intMember(const core::Map& m, std::string_view key) {
    const core::Value* v = member(m, key);
    if (!v) return std::nullopt;
    // A number from 0 to 0x7fffffff is taken as it is. Any other value that reads as unsigned is
    // capped at 0x7fffffff to fit an int, and a negative number or another type gives nothing.
    if (auto i = v->asInt(); i && *i >= 0 && *i <= 0x7fffffff) return int(*i);
    if (v->asUint()) return 0x7fffffff;  // beyond any text: clamped later
    return std::nullopt;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// One shared object without state serves all callers; being a function-local static, it is built
// once even when threads race for the first call.
const daemon::Envelopes& rpcEnvelopes() {
    static const RpcEnvelopes envelopes;
    return envelopes;
}

Message classify(std::string_view body) {
    Message m;
    auto parsed = daemon::parseJsonValue(body);
    if (!parsed) {
        std::string fixed;
        // Mending is tried only after a failed parse, so a good body is not copied. When no byte
        // was replaced there is no second parse, and the first error is the one reported.
        if (replaceInvalidUtf8(body, fixed)) parsed = daemon::parseJsonValue(fixed);
    }
    if (!parsed) {
        m.problem = daemon::ipcError(std::string(kParseError), "parse error: " + parsed.error().message());
        return m;
    }
    const core::Map* obj = parsed->asMap();
    if (!obj) {
        m.problem = daemon::ipcError(std::string(kInvalidRequest), "a message must be a JSON object");
        return m;
    }
    const core::Value* id = member(*obj, "id");
    const core::Value* method = member(*obj, "method");
    // A null id counts as absent: {"id":null,"method":"x"} is classified as a notification, and so
    // gets no answer.
    const bool idPresent = id && !id->isNull();
    if (idPresent) {
        if (!id->asString() && !id->asInt() && !id->asUint() && !id->toFloat()) {
            m.problem = daemon::ipcError(std::string(kInvalidRequest), "an id must be a number or a string");
            return m;
        }
        // Stored before the remaining checks, so that a message rejected further down can still be
        // answered under its own id.
        m.envelope.id = *id;
    }
    if (!method) {
        const core::Value* result = member(*obj, "result");
        const core::Value* error = member(*obj, "error");
        // Without an id there is no request to match, so a result or an error alone is invalid.
        // The kind starts as Invalid, which is why the failing branches only fill in the problem.
        if (idPresent && (result || error)) {
            m.kind = Message::Kind::Response;
            if (result) m.result = *result;
            if (error) m.error = *error;
            return m;
        }
        m.problem = daemon::ipcError(std::string(kInvalidRequest), "a message needs a method");
        return m;
    }
    if (!method->asString()) {
        m.problem = daemon::ipcError(std::string(kInvalidRequest), "a method must be a string");
        return m;
    }
    m.envelope.method = *method->asString();
    // Null params are treated like missing ones and leave hasParams false.
    if (const core::Value* p = member(*obj, "params"); p && !p->isNull()) {
        if (!p->asMap() && !p->asList()) {
            m.problem = daemon::ipcError(std::string(kInvalidRequest), "params must be an object or an array");
            return m;
        }
        m.envelope.hasParams = true;
        m.envelope.params = *p;
    }
    // Set last, so a message that failed one of the checks above never carries a valid kind.
    m.kind = idPresent ? Message::Kind::Request : Message::Kind::Notification;
    return m;
}

std::string notification(std::string_view method, const core::Value& params) {
    return encode(core::Map{{"method", core::Value(method)}, {"params", params}});
}

std::string request(const core::Value& id, std::string_view method, const core::Value& params) {
    core::Map m{{"id", id}, {"method", core::Value(method)}};
    // Null params are omitted from a request, whereas notification() writes them as given, null
    // included.
    if (!params.isNull()) m.emplace("params", params);
    return encode(std::move(m));
}

std::optional<std::string> uriOf(const core::Map& textDocument) {
    const core::Value* v = member(textDocument, "uri");
    if (!v || !v->asString() || v->asString()->empty()) return std::nullopt;
    return *v->asString();
}

std::optional<Position> positionOf(const core::Value& v) {
    const core::Map* m = v.asMap();
    if (!m) return std::nullopt;
    auto line = intMember(*m, "line");
    auto character = intMember(*m, "character");
    // Both members are required; a position is not completed with a zero for the missing one.
    if (!line || !character) return std::nullopt;
    return Position{*line, *character};
}

std::optional<Range> rangeOf(const core::Value& v) {
    const core::Map* m = v.asMap();
    if (!m) return std::nullopt;
    const core::Value* s = member(*m, "start");
    const core::Value* e = member(*m, "end");
    if (!s || !e) return std::nullopt;
    auto start = positionOf(*s);
    auto end = positionOf(*e);
    if (!start || !end) return std::nullopt;
    return Range{*start, *end};
}

core::Value toValue(Position p) {
    return core::Value(core::Map{{"character", core::Value(p.character)}, {"line", core::Value(p.line)}});
}

core::Value toValue(const Range& r) {
    return core::Value(core::Map{{"end", toValue(r.end)}, {"start", toValue(r.start)}});
}

std::optional<std::string> uriToPath(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    std::string_view rest = uri.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    // The query and fragment are cut off before decoding, so an escaped "%23" or "%3F" stays part
    // of the file name.
    if (const std::size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // An escape needs two hex digits inside the text; "%zz", or a "%4" at the very end, is
        // copied as it stands. "%20" gives 2 * 16 + 0 = 32, a space.
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            path.push_back(char(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    // "%00" decodes to a zero byte, at which C file functions would end the path, so such a URI is
    // refused.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::string pathToUri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        // Works byte by byte on unsigned values: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". The
        // slash stays plain to keep the directories apart, while "%", "?" and "#" are escaped, so
        // uriToPath gives the same path back.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) uri.push_back(ch);
        else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

daemon::IpcError invalidParams(std::string message) {
    return daemon::ipcError(std::string(kInvalidParams), std::move(message));
}

}  // namespace lsp
