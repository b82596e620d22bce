#include "feedback/index.h"

#include <array>
#include <filesystem>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/json_read.h"
#include "signals/log.h"

namespace feedback {

namespace cj = core::json;

namespace {

void countInto(std::map<std::string, std::int64_t>& m, const std::string& k) { ++m[k]; }

}  // namespace

core::Result<FeedbackState> Builder::BuildIndex(const std::string& signalsPath) const {
    FeedbackState out;
    auto& entries = out.signals;
    std::string key;  // reused so that looking up an identifier does not allocate
    // A line over the limit is passed over rather than ending the read: one
    // oversized record must not hide every signal recorded after it.
    auto scanned = signals::scanSignalLog(signalsPath, core::LongLines::Skip, kMaxLogLine, [&](const signals::SignalEventView& r) {
        key.assign(r.signalId);
        auto it = entries.lower_bound(key);  // identifiers are ULIDs: new ones mostly land at the end
        if (it == entries.end() || it->first != key) {
            it = entries.emplace_hint(it, key, SignalEntry{});
            SignalEntry& fresh = it->second;
            fresh.signalId = key;
            fresh.firstSeen = fresh.lastEvent = r.timestamp;
        }
        SignalEntry& e = it->second;
        // The state is the type of the latest event by timestamp; among events
        // with the same timestamp the one later in the log wins.
        if (r.timestamp >= e.lastEvent || e.eventCount == 0) {
            e.lastEvent = r.timestamp;
            e.state.assign(r.eventType);
        }
        if (r.timestamp < e.firstSeen) e.firstSeen = r.timestamp;
        ++e.eventCount;
        if (r.eventType == "detected" && !r.signal.signalId.empty()) {
            e.severity.assign(r.signal.severity);
            e.domain.assign(r.signal.domain);
            e.scope.kind.assign(r.signal.scopeKind);
            e.scope.targets.assign(r.signal.targets.begin(), r.signal.targets.end());
            e.scope.targetsPresent = r.signal.targetsPresent;
            e.message.assign(r.signal.message);
            e.provenance.engine.assign(r.signal.engine);
            e.provenance.prompt.assign(r.signal.prompt);
            e.provenance.version.assign(r.signal.version);
        }
        return true;
    });
    if (!scanned) return core::fail(scanned.error());

    out.generatedAt = core::now();
    auto& st = out.statistics;
    st.total = static_cast<std::int64_t>(entries.size());
    for (const auto& [id, e] : entries) {
        countInto(st.byState, e.state);
        countInto(st.bySeverity, e.severity);
        countInto(st.byDomain, e.domain);
    }
    return out;
}

core::Status Builder::WriteIndex(const std::string& indexPath, const FeedbackState& state) const {
    const std::string dir = std::filesystem::path(indexPath).parent_path().string();
    if (!dir.empty()) {
        if (auto st = core::makeDirs(dir); !st)
            return core::fail(core::Error::wrap("failed to create indexes directory", st.error()));
    }
    core::JsonWriter w(2);
    writeFeedbackState(w, state);
    if (!w.ok()) return core::fail(core::Error::wrap("failed to marshal feedback state", core::Error("unsupported value")));
    if (auto st = core::writeFileAtomic(indexPath, w.str()); !st)
        return core::fail(core::Error::wrap("failed to write feedback state", st.error()));
    return {};
}

core::Result<FeedbackState> Builder::LoadIndex(const std::string& indexPath, const std::string& signalsPath) const {
    struct stat sb {};
    if (::stat(indexPath.c_str(), &sb) != 0) return BuildIndex(signalsPath);
    auto text = core::readFile(indexPath);
    if (!text) return core::fail(core::Error::wrap("failed to read feedback state", text.error()));
    cj::Parser parser;
    auto doc = parser.parse(*text);
    if (!doc) return core::fail(core::Error::wrap("failed to parse feedback state", doc.error()));
    auto state = decodeFeedbackState(*doc);
    if (!state) return core::fail(core::Error::wrap("failed to parse feedback state", state.error()));
    return state;
}

// ---- encoding ----

namespace {

void writeCounts(core::JsonWriter& w, const std::map<std::string, std::int64_t>& m) {
    w.beginObject();
    for (const auto& [k, v] : m) {
        w.key(k);
        w.integer(v);
    }
    w.endObject();
}

}  // namespace

void writeStatistics(core::JsonWriter& w, const Statistics& s) {
    w.beginObject();
    w.key("total");
    w.integer(s.total);
    w.key("byState");
    writeCounts(w, s.byState);
    w.key("bySeverity");
    writeCounts(w, s.bySeverity);
    w.key("byDomain");
    writeCounts(w, s.byDomain);
    w.endObject();
}

void writeSignalEntry(core::JsonWriter& w, const SignalEntry& e) {
    w.beginObject();
    w.member("signalId", e.signalId);
    w.member("state", e.state);
    w.member("severity", e.severity);
    w.member("domain", e.domain);
    w.key("scope");
    story::writeScope(w, e.scope);
    w.member("message", e.message);
    w.key("provenance");
    signals::writeProvenance(w, e.provenance);
    w.member("firstSeen", core::formatRfc3339Nano(e.firstSeen));
    w.member("lastEvent", core::formatRfc3339Nano(e.lastEvent));
    w.key("eventCount");
    w.integer(e.eventCount);
    w.endObject();
}

void writeFeedbackState(core::JsonWriter& w, const FeedbackState& s) {
    w.beginObject();
    w.member("version", s.version);
    w.member("generatedAt", core::formatRfc3339Nano(s.generatedAt));
    w.key("signals");
    w.beginObject();
    for (const auto& [id, e] : s.signals) {
        w.key(id);
        writeSignalEntry(w, e);
    }
    w.endObject();
    w.key("statistics");
    writeStatistics(w, s.statistics);
    w.endObject();
}

// ---- decoding ----

namespace {

// A time member that is not an RFC 3339 text; carries the parser's message.
struct TimeError {
    std::string message;
};

void readTime(cj::Element e, std::string_view field, core::Time& out) {
    if (e.is_null()) return;
    if (!e.is_string()) cj::typeError(e, field, "time.Time");
    auto t = core::parseRfc3339(e.get_string().value_unsafe());
    if (!t) throw TimeError{t.error().message()};
    out = *t;
}

void readCounts(cj::Element e, std::string_view field, std::map<std::string, std::int64_t>& out) {
    if (e.is_null()) {
        out.clear();
        return;
    }
    if (!e.is_object()) cj::typeError(e, field, "map[string]int");
    for (auto [k, v] : cj::Object(e.get_object().value_unsafe())) {
        std::int64_t n = 0;
        cj::readInt(v, field, n);
        out[std::string(k)] = n;
    }
}

constexpr std::array<std::string_view, 2> kScopeFields = {"kind", "targets"};
constexpr std::array<std::string_view, 3> kProvenanceFields = {"engine", "prompt", "version"};
constexpr std::array<std::string_view, 10> kEntryFields = {"signalId", "state",      "severity",  "domain",
                                                           "scope",    "message",    "provenance", "firstSeen",
                                                           "lastEvent", "eventCount"};
constexpr std::array<std::string_view, 4> kStatsFields = {"total", "byState", "bySeverity", "byDomain"};
constexpr std::array<std::string_view, 4> kStateFields = {"version", "generatedAt", "signals", "statistics"};

void decodeEntry(cj::Element e, SignalEntry& out) {
    cj::Object obj;
    if (!cj::asObject(e, "signals", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kEntryFields)) {
            case 0: cj::readString(v, "signals.signalId", out.signalId); break;
            case 1: cj::readString(v, "signals.state", out.state); break;
            case 2: cj::readString(v, "signals.severity", out.severity); break;
            case 3: cj::readString(v, "signals.domain", out.domain); break;
            case 4: {
                cj::Object so;
                if (!cj::asObject(v, "signals.scope", so)) break;
                for (auto [sk, sv] : so) {
                    switch (cj::matchField(sk, kScopeFields)) {
                        case 0: cj::readString(sv, "signals.scope.kind", out.scope.kind); break;
                        case 1:
                            cj::readStringList(sv, "signals.scope.targets", out.scope.targets);
                            out.scope.targetsPresent = !sv.is_null();
                            break;
                        default: break;
                    }
                }
                break;
            }
            case 5: cj::readString(v, "signals.message", out.message); break;
            case 6: {
                cj::Object po;
                if (!cj::asObject(v, "signals.provenance", po)) break;
                for (auto [pk, pv] : po) {
                    switch (cj::matchField(pk, kProvenanceFields)) {
                        case 0: cj::readString(pv, "signals.provenance.engine", out.provenance.engine); break;
                        case 1: cj::readString(pv, "signals.provenance.prompt", out.provenance.prompt); break;
                        case 2: cj::readString(pv, "signals.provenance.version", out.provenance.version); break;
                        default: break;
                    }
                }
                break;
            }
            case 7: readTime(v, "signals.firstSeen", out.firstSeen); break;
            case 8: readTime(v, "signals.lastEvent", out.lastEvent); break;
            case 9: cj::readInt(v, "signals.eventCount", out.eventCount); break;
            default: break;
        }
    }
}

}  // namespace

core::Result<FeedbackState> decodeFeedbackState(cj::Element e) {
    FeedbackState out;
    out.version.clear();
    if (!e.is_object())
        return core::fail("json: cannot unmarshal " + std::string(cj::typeName(e)) +
                          " into value of type feedback.FeedbackState");
    try {
        for (auto [k, v] : cj::Object(e.get_object().value_unsafe())) {
            switch (cj::matchField(k, kStateFields)) {
                case 0: cj::readString(v, "version", out.version); break;
                case 1: readTime(v, "generatedAt", out.generatedAt); break;
                case 2:
                    if (v.is_null()) {
                        out.signals.clear();
                        break;
                    }
                    if (!v.is_object()) cj::typeError(v, "signals", "map[string]SignalEntry");
                    for (auto [id, ev] : cj::Object(v.get_object().value_unsafe())) decodeEntry(ev, out.signals[std::string(id)]);
                    break;
                case 3: {
                    cj::Object so;
                    if (!cj::asObject(v, "statistics", so)) break;
                    for (auto [sk, sv] : so) {
                        switch (cj::matchField(sk, kStatsFields)) {
                            case 0: cj::readInt(sv, "statistics.total", out.statistics.total); break;
                            case 1: readCounts(sv, "statistics.byState", out.statistics.byState); break;
                            case 2: readCounts(sv, "statistics.bySeverity", out.statistics.bySeverity); break;
                            case 3: readCounts(sv, "statistics.byDomain", out.statistics.byDomain); break;
                            default: break;
                        }
                    }
                    break;
                }
                default: break;
            }
        }
    } catch (const cj::DecodeError& err) {
        return core::fail(err.message());
    } catch (const TimeError& err) {
        return core::fail(err.message);
    }
    return out;
}

}  // namespace feedback
