#include "signals/records.h"

#include <array>

#include "core/hash.h"
#include "core/json_read.h"
#include "signals/decode.h"

namespace signals {

namespace cj = core::json;

void writeProvenance(core::JsonWriter& w, const Provenance& p) {
    w.beginObject();
    if (!p.engine.empty()) w.member("engine", p.engine);
    if (!p.prompt.empty()) w.member("prompt", p.prompt);
    if (!p.version.empty()) w.member("version", p.version);
    w.endObject();
}

void writeSignal(core::JsonWriter& w, const Signal& s) {
    w.beginObject();
    w.member("signalId", s.signalId);
    w.member("severity", s.severity);
    w.member("domain", s.domain);
    w.key("scope");
    story::writeScope(w, s.scope);
    w.member("message", s.message);
    w.key("provenance");
    writeProvenance(w, s.provenance);
    w.endObject();
}

void writeSignalEventRecord(core::JsonWriter& w, const SignalEventRecord& r) {
    w.beginObject();
    w.member("signalEventId", r.signalEventId);
    w.member("signalId", r.signalId);
    w.member("eventType", r.eventType);
    w.member("timestamp", core::formatRfc3339Nano(r.timestamp));
    w.key("signal");
    writeSignal(w, r.signal);
    if (!r.note.empty()) w.member("note", r.note);
    w.endObject();
}

std::string encodeSignalEventLine(const SignalEventRecord& r) {
    core::JsonWriter w;
    writeSignalEventRecord(w, r);
    std::string line = w.take();
    line.push_back('\n');
    return line;
}

// ---- views ----

void SignalView::clear() {
    signalId = severity = domain = message = scopeKind = {};
    targets.clear();
    targetsPresent = false;
    engine = prompt = version = {};
}

SignalView SignalView::of(const Signal& s) {
    SignalView v;
    v.signalId = s.signalId;
    v.severity = s.severity;
    v.domain = s.domain;
    v.message = s.message;
    v.scopeKind = s.scope.kind;
    v.targets.assign(s.scope.targets.begin(), s.scope.targets.end());
    v.targetsPresent = s.scope.targetsPresent;
    v.engine = s.provenance.engine;
    v.prompt = s.provenance.prompt;
    v.version = s.provenance.version;
    return v;
}

Signal SignalView::toSignal() const {
    Signal s;
    s.signalId = signalId;
    s.severity = severity;
    s.domain = domain;
    s.scope.kind = scopeKind;
    s.scope.targets.assign(targets.begin(), targets.end());
    s.scope.targetsPresent = targetsPresent;
    s.message = message;
    s.provenance = Provenance{std::string(engine), std::string(prompt), std::string(version)};
    return s;
}

void SignalEventView::clear() {
    signalEventId = signalId = eventType = note = {};
    timestamp = core::Time{};
    signal.clear();
}

SignalEventRecord SignalEventView::toRecord() const {
    SignalEventRecord r;
    r.signalEventId = signalEventId;
    r.signalId = signalId;
    r.eventType = eventType;
    r.timestamp = timestamp;
    r.signal = signal.toSignal();
    r.note = note;
    return r;
}

// ---- decoding ----

namespace {

// A string member as a view into the document; null leaves `out` unchanged.
void readView(cj::Element e, std::string_view field, std::string_view& out) {
    if (e.is_null()) return;
    if (!e.is_string()) cj::typeError(e, field, "string");
    out = e.get_string().value_unsafe();
}

constexpr std::array<std::string_view, 2> kScopeFields = {"kind", "targets"};
constexpr std::array<std::string_view, 3> kProvenanceFields = {"engine", "prompt", "version"};
constexpr std::array<std::string_view, 6> kSignalFields = {"signalId", "severity", "domain",
                                                           "scope",    "message",  "provenance"};
constexpr std::array<std::string_view, 6> kRecordFields = {"signalEventId", "signalId", "eventType",
                                                           "timestamp",     "signal",   "note"};

void decodeScope(cj::Element e, SignalView& out) {
    cj::Object obj;
    if (!cj::asObject(e, "signal.scope", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kScopeFields)) {
            case 0: readView(v, "signal.scope.kind", out.scopeKind); break;
            case 1:
                out.targets.clear();
                out.targetsPresent = false;
                if (v.is_null()) break;
                if (!v.is_array()) cj::typeError(v, "signal.scope.targets", "[]string");
                out.targetsPresent = true;
                for (cj::Element item : simdjson::dom::array(v.get_array().value_unsafe())) {
                    std::string_view t;
                    readView(item, "signal.scope.targets", t);
                    out.targets.push_back(t);
                }
                break;
            default: break;
        }
    }
}

void decodeProvenance(cj::Element e, SignalView& out) {
    cj::Object obj;
    if (!cj::asObject(e, "signal.provenance", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kProvenanceFields)) {
            case 0: readView(v, "signal.provenance.engine", out.engine); break;
            case 1: readView(v, "signal.provenance.prompt", out.prompt); break;
            case 2: readView(v, "signal.provenance.version", out.version); break;
            default: break;
        }
    }
}

void decodeSignal(cj::Element e, SignalView& out) {
    cj::Object obj;
    if (!cj::asObject(e, "signal", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kSignalFields)) {
            case 0: readView(v, "signal.signalId", out.signalId); break;
            case 1: readView(v, "signal.severity", out.severity); break;
            case 2: readView(v, "signal.domain", out.domain); break;
            case 3: decodeScope(v, out); break;
            case 4: readView(v, "signal.message", out.message); break;
            case 5: decodeProvenance(v, out); break;
            default: break;
        }
    }
}

}  // namespace

core::Status decodeSignalEventView(cj::Element e, SignalEventView& out) {
    out.clear();
    if (!e.is_object())
        return core::fail("json: cannot unmarshal " + std::string(cj::typeName(e)) +
                          " into value of type signals.SignalEventRecord");
    try {
        for (auto [k, v] : cj::Object(e.get_object().value_unsafe())) {
            switch (cj::matchField(k, kRecordFields)) {
                case 0: readView(v, "signalEventId", out.signalEventId); break;
                case 1: readView(v, "signalId", out.signalId); break;
                case 2: readView(v, "eventType", out.eventType); break;
                case 3: {
                    std::string_view text;
                    if (v.is_null()) break;
                    if (!v.is_string()) cj::typeError(v, "timestamp", "time.Time");
                    text = v.get_string().value_unsafe();
                    auto t = core::parseRfc3339(text);
                    if (!t) return core::fail(t.error());
                    out.timestamp = *t;
                    break;
                }
                case 4: decodeSignal(v, out.signal); break;
                case 5: readView(v, "note", out.note); break;
                default: break;
            }
        }
    } catch (const cj::DecodeError& err) {
        return core::fail(err.message());
    }
    return {};
}

core::Result<SignalEventRecord> decodeSignalEventRecord(cj::Element e) {
    SignalEventView v;
    if (auto st = decodeSignalEventView(e, v); !st) return core::fail(st.error());
    return v.toRecord();
}

core::Result<SignalEventRecord> parseSignalEventLine(std::string_view line) {
    cj::Parser parser;
    auto doc = parser.parse(line);
    if (!doc) return core::fail(doc.error());
    return decodeSignalEventRecord(*doc);
}

// ---- state hash ----

std::string normalizeMessage(std::string_view m) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    out.reserve(m.size());
    std::size_t i = 0;
    while (i < m.size()) {
        if (!digit(m[i])) {
            out.push_back(m[i++]);
            continue;
        }
        while (i < m.size() && digit(m[i])) ++i;
        if (i < m.size() && m[i] == '.') {
            ++i;
            while (i < m.size() && digit(m[i])) ++i;
        }
        out.push_back('N');
    }
    return out;
}

std::string stateHashInput(const SignalView& s) {
    std::string out;
    out.reserve(96 + s.domain.size() + s.message.size() + s.scopeKind.size() + s.severity.size() + 16 * s.targets.size());
    out.append("{\"domain\":");
    core::appendJsonString(out, s.domain);
    out.append(",\"message\":");
    core::appendJsonString(out, normalizeMessage(s.message));
    out.append(",\"scope\":{\"kind\":");
    core::appendJsonString(out, s.scopeKind);
    out.append(",\"targets\":");
    if (!s.targetsPresent) {
        out.append("null");
    } else {
        out.push_back('[');
        for (std::size_t i = 0; i < s.targets.size(); ++i) {
            if (i) out.push_back(',');
            core::appendJsonString(out, s.targets[i]);
        }
        out.push_back(']');
    }
    out.append("},\"severity\":");
    core::appendJsonString(out, s.severity);
    out.push_back('}');
    return out;
}

std::string stateHash(const SignalView& s) { return core::sha256Hex(stateHashInput(s)); }

}  // namespace signals
