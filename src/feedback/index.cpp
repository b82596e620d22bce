/*
 * Folds the signals log into one entry per signal identifier and keeps the result on disk as JSON.
 * BuildIndex stamps the log, scans it and counts the finished entries; WriteIndex saves the index
 * and then its cover; LoadIndex decodes the stored file and lets CheckCoverage decide between
 * returning it and folding the log again. Index and cover are tied by the text of generatedAt, so
 * both sides have to format it with the same function. Writer and decoder share the field tables
 * in the lower half, which keeps the two directions in step.
 */
#include "feedback/index.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/try.h"
#include "signals/log.h"
#include "signals/record_fields.h"

namespace feedback {

namespace cj = core::json;

namespace {

void countInto(std::map<std::string, std::int64_t>& m, const std::string& k) { ++m[k]; }

// CheckCoverage needs all four members with these names and types; a cover lacking one makes its
// index count as behind.
std::string coverText(const core::Time& generatedAt, const LogStamp& log) {
    core::JsonWriter w(2);
    w.beginObject();
    w.member("generatedAt", core::formatRfc3339Nano(generatedAt));
    w.member("logExists", log.exists);
    w.key("logSize");
    w.integer(log.size);
    w.key("logModTimeNano");
    w.integer(log.modTimeNano);
    w.endObject();
    return w.take();
}

}  // namespace

LogStamp stampLog(const std::string& signalsPath) {
    struct stat st {};
    // Whatever makes stat fail, the stamp is the default one with exists false, so two failed
    // looks at the log compare equal.
    if (::stat(signalsPath.c_str(), &st) != 0) return {};
    // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
    return {true, std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string coverPath(const std::string& indexPath) {
    constexpr std::string_view kExt = ".json";
    // "feedback-state.json" gives "feedback-state.cover.json"; a path without the extension, such
    // as "idx", gives "idx.cover".
    if (indexPath.ends_with(kExt)) return indexPath.substr(0, indexPath.size() - kExt.size()) + ".cover.json";
    return indexPath + ".cover";
}

Coverage CheckCoverage(const std::string& indexPath, const core::Time& generatedAt, const std::string& signalsPath) {
    const std::string path = coverPath(indexPath);
    struct stat sb {};
    // Only a file known to be absent is Unknown. Another stat error goes on to the read below,
    // where a failure means Behind.
    if (::stat(path.c_str(), &sb) != 0 && errno == ENOENT) return Coverage::Unknown;
    // A cover that cannot be read is no proof of anything: rebuild.
    auto text = core::readFile(path);
    if (!text) return Coverage::Behind;
    cj::Parser parser;
    auto doc = parser.parse(*text);
    if (!doc || !doc->is_object()) return Coverage::Behind;
    auto obj = doc->get_object().value_unsafe();
    std::string_view at;
    bool exists = false;
    std::int64_t size = 0, mtime = 0;
    // Each get is true on failure, so the chain stops at the first member that is missing or of
    // the wrong type.
    if (obj["generatedAt"].get_string().get(at) || obj["logExists"].get_bool().get(exists) ||
        obj["logSize"].get_int64().get(size) || obj["logModTimeNano"].get_int64().get(mtime))
        return Coverage::Behind;
    // Compared as text, so a difference of one nanosecond already marks the cover as belonging to
    // another index.
    if (at != core::formatRfc3339Nano(generatedAt)) return Coverage::Behind;
    // The stamps are tested for equality, not for order: a log replaced by an older or shorter one
    // is Behind as well.
    return LogStamp{exists, size, mtime} == stampLog(signalsPath) ? Coverage::Current : Coverage::Behind;
}

core::Result<FeedbackState> Builder::BuildIndex(const std::string& signalsPath) const {
    FeedbackState out;
    out.covers = stampLog(signalsPath);
    auto& entries = out.signals;
    std::string key;  // reused so that looking up an identifier does not allocate
    // A line over the limit is passed over rather than ending the read: one
    // oversized record must not hide every signal recorded after it.
    auto scanned = signals::scanSignalLog(signalsPath, core::LongLines::Skip, kMaxLogLine, [&](const signals::SignalEventView& r) {
        key.assign(r.signalId);
        // The position found here also serves as the insertion hint, so a new identifier costs one
        // search of the map.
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
        // Separate from the state test above: an event stamped 09:00 that follows one stamped
        // 11:00 leaves the state alone, yet moves firstSeen back and is counted.
        if (r.timestamp < e.firstSeen) e.firstSeen = r.timestamp;
        ++e.eventCount;
        // Content goes by log order, not by timestamp: the last detected record that carries a
        // signal replaces all of it. State and content can therefore come from different events,
        // and a signal never detected keeps its empty content.
        if (r.eventType == "detected" && !r.signal.signalId.empty()) {
            e.severity.assign(r.signal.severity);
            e.domain.assign(r.signal.domain);
            e.scope.kind.assign(r.signal.scopeKind);
            e.scope.targets.assign(r.signal.targets.begin(), r.signal.targets.end());
            // An absent list and an empty one are different in the index, null against [], and the
            // vector alone cannot tell them apart.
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
    // Counting waits for the end of the fold so that each signal counts once, under its final
    // state. A signal that went from detected to resolved adds one to "resolved" and nothing to
    // "detected".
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
    // Checked before the file is touched, so a state that cannot be encoded leaves the stored
    // index as it was.
    if (!w.ok()) return core::fail(core::Error::wrap("failed to marshal feedback state", core::Error("unsupported value")));
    if (auto st = core::writeFileAtomic(indexPath, w.str()); !st)
        return core::fail(core::Error::wrap("failed to write feedback state", st.error()));
    const std::string cover = coverPath(indexPath);
    // A cover left from an earlier index would name another generatedAt and make this one look
    // behind. Removing it makes the coverage Unknown, and LoadIndex then takes the index as
    // stored.
    if (!state.covers) {
        if (::unlink(cover.c_str()) != 0 && errno != ENOENT)
            return core::fail(core::Error::wrap("failed to write feedback state", core::errnoError("remove", cover, errno)));
        return {};
    }
    if (auto st = core::writeFileAtomic(cover, coverText(state.generatedAt, *state.covers)); !st)
        return core::fail(core::Error::wrap("failed to write feedback state", st.error()));
    return {};
}

core::Result<FeedbackState> Builder::LoadIndex(const std::string& indexPath, const std::string& signalsPath) const {
    struct stat sb {};
    // A path that stat cannot reach leads to a fold of the log, but a file that is there and
    // cannot be read is an error.
    if (::stat(indexPath.c_str(), &sb) != 0) return BuildIndex(signalsPath);
    auto text = core::readFile(indexPath);
    if (!text) return core::fail(core::Error::wrap("failed to read feedback state", text.error()));
    cj::Parser parser;
    auto doc = parser.parse(*text);
    // Builds a new error that keeps the wrapped message and carries kBadIndex, by which callers
    // can tell a malformed index from a failed read.
    auto unreadable = [](const core::Error& cause) {
        return core::Error(core::Error::wrap("failed to parse feedback state", cause).message(), kBadIndex);
    };
    if (!doc) return core::fail(unreadable(doc.error()));
    // Decoding comes before the coverage check, which needs generatedAt. A malformed index is thus
    // reported even when the log could replace it.
    auto state = decodeFeedbackState(*doc);
    if (!state) return core::fail(unreadable(state.error()));
    // Current and Unknown both return the stored state. Its `covers` is empty, because the decoder
    // does not fill it, so passing that state to WriteIndex removes the cover.
    if (CheckCoverage(indexPath, state->generatedAt, signalsPath) == Coverage::Behind) return BuildIndex(signalsPath);
    return state;
}

// ---- the index's members, declared once for the writer and the decoder ----

namespace {

// The map iterates in key order, so equal counts give the same text.
void writeCounts(core::JsonWriter& w, const std::map<std::string, std::int64_t>& m) {
    w.beginObject();
    for (const auto& [k, v] : m) {
        w.key(k);
        w.integer(v);
    }
    w.endObject();
}

// null empties the counts; an object's members are added to them.
void readCounts(cj::Element e, std::map<std::string, std::int64_t>& out) {
    if (e.is_null()) {
        out.clear();
        return;
    }
    // The unchecked access in the loop depends on typeError not returning.
    if (!e.is_object()) cj::typeError(e, "", "map[string]int");
    for (auto [k, v] : cj::Object(e.get_object().value_unsafe())) {
        std::int64_t n = 0;
        cj::readInt(v, "", n);
        // Assignment rather than addition: a key repeated in the document keeps its last count.
        out[std::string(k)] = n;
    }
}

// The member pointer is a template argument, so neither lambda captures anything and one
// definition serves the three count maps.
template <auto M>
constexpr cj::Field<Statistics> counts(std::string_view name) {
    return cj::custom<Statistics>(
        name, nullptr, [](core::JsonWriter& w, const Statistics& s) { writeCounts(w, s.*M); },
        [](cj::Element e, Statistics& s) { readCounts(e, s.*M); });
}

// The second argument asks for null in place of a list, which keeps an absent list absent after a
// reload.
void writeTargets(core::JsonWriter& w, const story::Scope& s) { w.stringList(s.targets, !s.targetsPresent); }

// null makes the list absent; a list (even an empty one) makes it present.
void readTargets(cj::Element e, story::Scope& s) {
    cj::readStringList(e, "", s.targets);
    s.targetsPresent = !e.is_null();
}

constexpr auto kScopeFields = std::to_array<cj::Field<story::Scope>>({
    cj::text<&story::Scope::kind>("kind"),
    cj::custom<story::Scope>("targets", nullptr, &writeTargets, &readTargets),
});
static_assert(cj::distinctNames(kScopeFields));

// The order here is the order in the file. A member added to SignalEntry is neither stored nor
// restored until it has a row in this table.
constexpr auto kEntryFields = std::to_array<cj::Field<SignalEntry>>({
    cj::text<&SignalEntry::signalId>("signalId"),
    cj::text<&SignalEntry::state>("state"),
    cj::text<&SignalEntry::severity>("severity"),
    cj::text<&SignalEntry::domain>("domain"),
    cj::record<&kScopeFields, &SignalEntry::scope>("scope"),
    cj::text<&SignalEntry::message>("message"),
    cj::record<&signals::kProvenanceFields<signals::Provenance>, &SignalEntry::provenance>("provenance"),
    cj::time<&SignalEntry::firstSeen>("firstSeen"),
    cj::time<&SignalEntry::lastEvent>("lastEvent"),
    cj::integer<&SignalEntry::eventCount>("eventCount"),
});
static_assert(cj::distinctNames(kEntryFields));

constexpr auto kStatsFields = std::to_array<cj::Field<Statistics>>({
    cj::integer<&Statistics::total>("total"),
    counts<&Statistics::byState>("byState"),
    counts<&Statistics::bySeverity>("bySeverity"),
    counts<&Statistics::byDomain>("byDomain"),
});
static_assert(cj::distinctNames(kStatsFields));

void writeEntries(core::JsonWriter& w, const FeedbackState& s) {
    w.beginObject();
    for (const auto& [id, e] : s.signals) {
        // The identifier is written twice, as the key here and as signalId inside the entry. The
        // decoder does not compare the two.
        w.key(id);
        cj::writeFields(w, kEntryFields, e);
    }
    w.endObject();
}

// null empties the map; each member (keyed by signal id) is decoded into the entry of that id.
void readEntries(cj::Element e, FeedbackState& out) {
    if (e.is_null()) {
        out.signals.clear();
        return;
    }
    if (!e.is_object()) cj::typeError(e, "", "map[string]SignalEntry");
    // A repeated id is decoded into the entry already made for it, not into a fresh one.
    for (auto [id, ev] : cj::Object(e.get_object().value_unsafe()))
        cj::decodeFields(ev, kEntryFields, out.signals[std::string(id)]);
}

// `covers` has no row because it lives in the cover file.
constexpr auto kStateFields = std::to_array<cj::Field<FeedbackState>>({
    cj::text<&FeedbackState::version>("version"),
    cj::time<&FeedbackState::generatedAt>("generatedAt"),
    cj::custom<FeedbackState>("signals", nullptr, &writeEntries, &readEntries),
    cj::record<&kStatsFields, &FeedbackState::statistics>("statistics"),
});
static_assert(cj::distinctNames(kStateFields));

}  // namespace

void writeStatistics(core::JsonWriter& w, const Statistics& s) { cj::writeFields(w, kStatsFields, s); }

void writeSignalEntry(core::JsonWriter& w, const SignalEntry& e) { cj::writeFields(w, kEntryFields, e); }

void writeFeedbackState(core::JsonWriter& w, const FeedbackState& s) { cj::writeFields(w, kStateFields, s); }

core::Result<FeedbackState> decodeFeedbackState(cj::Element e) {
    FeedbackState out;
    // Drops the default "1.0", so that a document without a version does not appear to declare
    // one.
    out.version.clear();
    if (!e.is_object())
        return core::fail("json: cannot unmarshal " + std::string(cj::typeName(e)) +
                          " into value of type feedback.FeedbackState");
    // A failure returns from here, and the partly filled state is discarded with it.
    TRY(cj::decodeRecord(e, "FeedbackState", kStateFields, out));
    return out;
}

}  // namespace feedback
