/*
 * Converts signal records to and from their JSON log lines, and derives a hash of what a signal
 * says. The constexpr field tables serve both directions: writers walk them over the owning
 * structs and decoders over the flat views, so editing a table changes the log format and the
 * parser together. Decoding runs from text to parsed element to view to owned record. The hash
 * goes its own way: stateHashInput spells out its JSON by hand from a SignalView, so a change to
 * the tables leaves existing hashes alone.
 */
#include "signals/records.h"

#include "core/hash.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/try.h"
#include "signals/decode.h"
#include "signals/record_fields.h"

namespace signals {

namespace cj = core::json;

namespace {

// Each record's members, declared once for the writer (from the owning
// records) and the decoder (into the views of decode.h). A lifecycle record's
// empty signal writes "targets":null because its scope has no target list.

void writeTargets(core::JsonWriter& w, const story::Scope& s) { w.stringList(s.targets, !s.targetsPresent); }

// null makes the list absent; a list (even an empty one) makes it present.
void readTargets(cj::Element e, SignalView& out) {
    // Starting from scratch matters when the key occurs twice: in "targets":["x"],"targets":null
    // the second value must wipe out the first.
    out.targets.clear();
    out.targetsPresent = false;
    if (e.is_null()) return;
    if (!e.is_array()) cj::typeError(e, "", "[]string");
    // Set before the loop, so that [] counts as present although no element follows.
    out.targetsPresent = true;
    for (cj::Element item : cj::arrayOf(e)) {
        std::string_view t;
        cj::readText(item, t);
        out.targets.push_back(t);
    }
}

// Both members land in the flat SignalView. The targets need custom functions because one JSON
// value maps to two fields, the list and its presence flag.
constexpr auto kScopeFields = std::to_array<cj::Field<story::Scope, SignalView>>({
    cj::text<&story::Scope::kind, &SignalView::scopeKind>("kind"),
    cj::custom<story::Scope, SignalView>("targets", nullptr, &writeTargets, &readTargets),
});
static_assert(cj::distinctNames(kScopeFields));

// Written from the record, decoded into the flat view.
constexpr const auto& kViewProvenanceFields = kProvenanceFields<SignalView>;

// Table order is the order of members in the output. Scope and provenance are nested objects in
// JSON but flat in the view, so their decoders hand the same view on to the inner table.
constexpr auto kSignalFields = std::to_array<cj::Field<Signal, SignalView>>({
    cj::text<&Signal::signalId, &SignalView::signalId>("signalId"),
    cj::text<&Signal::severity, &SignalView::severity>("severity"),
    cj::text<&Signal::domain, &SignalView::domain>("domain"),
    cj::custom<Signal, SignalView>(
        "scope", nullptr, [](core::JsonWriter& w, const Signal& s) { cj::writeFields(w, kScopeFields, s.scope); },
        [](cj::Element e, SignalView& v) { cj::decodeFields(e, kScopeFields, v); }),
    cj::text<&Signal::message, &SignalView::message>("message"),
    cj::custom<Signal, SignalView>(
        "provenance", nullptr,
        [](core::JsonWriter& w, const Signal& s) { cj::writeFields(w, kViewProvenanceFields, s.provenance); },
        [](cj::Element e, SignalView& v) { cj::decodeFields(e, kViewProvenanceFields, v); }),
});
static_assert(cj::distinctNames(kSignalFields));

// The signalId here is the record's own; the one inside "signal" belongs to the nested view, and
// neither is filled from the other. Only an empty note is dropped, so a lifecycle record still
// writes its whole empty signal.
constexpr auto kRecordFields = std::to_array<cj::Field<SignalEventRecord, SignalEventView>>({
    cj::text<&SignalEventRecord::signalEventId, &SignalEventView::signalEventId>("signalEventId"),
    cj::text<&SignalEventRecord::signalId, &SignalEventView::signalId>("signalId"),
    cj::text<&SignalEventRecord::eventType, &SignalEventView::eventType>("eventType"),
    cj::time<&SignalEventRecord::timestamp, &SignalEventView::timestamp>("timestamp"),
    cj::record<&kSignalFields, &SignalEventRecord::signal, &SignalEventView::signal>("signal"),
    cj::text<&SignalEventRecord::note, &SignalEventView::note>("note", cj::Omit::WhenEmpty),
});
static_assert(cj::distinctNames(kRecordFields));

}  // namespace

void writeProvenance(core::JsonWriter& w, const Provenance& p) { cj::writeFields(w, kViewProvenanceFields, p); }

void writeSignal(core::JsonWriter& w, const Signal& s) { cj::writeFields(w, kSignalFields, s); }

void writeSignalEventRecord(core::JsonWriter& w, const SignalEventRecord& r) {
    cj::writeFields(w, kRecordFields, r);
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
    // A view may be reused from line to line, and a key missing from the next line would otherwise
    // keep the previous line's value.
    signalId = severity = domain = message = scopeKind = {};
    targets.clear();
    targetsPresent = false;
    engine = prompt = version = {};
}

// The view borrows the text of s, including each target, so s must outlive it and stay unmodified
// while it is used.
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

// Copies all text into owned strings, so the result no longer depends on whatever the view pointed
// into.
Signal SignalView::toSignal() const {
    Signal s;
    s.signalId = signalId;
    s.severity = severity;
    s.domain = domain;
    s.scope.kind = scopeKind;
    s.scope.targets.assign(targets.begin(), targets.end());
    s.scope.targetsPresent = targetsPresent;
    s.message = message;
    // Positional: the order must match the declaration of Provenance. All three are strings, so a
    // swap would still compile.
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

core::Status decodeSignalEventView(cj::Element e, SignalEventView& out) {
    // Done before the type check, so that a rejected element does not leave the previous record in
    // out.
    out.clear();
    // Checked here because the error concerns the whole value, not a field. A top-level null is
    // refused too, although a null timestamp inside a record is accepted.
    if (!e.is_object())
        return core::fail("json: cannot unmarshal " + std::string(cj::typeName(e)) +
                          " into value of type signals.SignalEventRecord");
    return cj::decodeRecord(e, "SignalEventRecord", kRecordFields, out);
}

core::Result<SignalEventRecord> decodeSignalEventRecord(cj::Element e) {
    SignalEventView v;
    TRY(decodeSignalEventView(e, v));
    return v.toRecord();
}

core::Result<SignalEventRecord> parseSignalEventLine(std::string_view line) {
    // The parser stays alive until the owned record has been built; returning a view from here
    // would leave it pointing at text that may be gone.
    cj::Parser parser;
    auto doc = parser.parse(line);
    if (!doc) return core::fail(doc.error());
    return decodeSignalEventRecord(*doc);
}

// ---- state hash ----

std::string normalizeMessage(std::string_view m) {
    // ASCII digits only. The bytes of multi-byte UTF-8 characters fall outside this range and are
    // copied unchanged.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    // Each number of one or more characters becomes a single N, so the output never outgrows the
    // input.
    out.reserve(m.size());
    std::size_t i = 0;
    while (i < m.size()) {
        if (!digit(m[i])) {
            out.push_back(m[i++]);
            continue;
        }
        while (i < m.size() && digit(m[i])) ++i;
        // At most one dot joins a number, even with no digits after it: "v2. end" gives "vN end".
        // In "1.2.3" the first pass takes "1.2", the second dot is copied as text and "3" starts a
        // new number, giving "N.N". Signs and commas are not part of a number, so "1,200" gives
        // "N,N".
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
    // An estimate; escaping can need more, and the string then grows by itself.
    out.reserve(96 + s.domain.size() + s.message.size() + s.scopeKind.size() + s.severity.size() + 16 * s.targets.size());
    out.append("{\"domain\":");
    core::appendJsonString(out, s.domain);
    out.append(",\"message\":");
    core::appendJsonString(out, normalizeMessage(s.message));
    out.append(",\"scope\":{\"kind\":");
    core::appendJsonString(out, s.scopeKind);
    out.append(",\"targets\":");
    // The flag decides, not the list: absent targets write null and an empty list writes [], which
    // gives two different hashes.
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

// Any change to the text built above, even in key order or spacing, changes the hash of every
// signal.
std::string stateHash(const SignalView& s) { return core::sha256Hex(stateHashInput(s)); }

}  // namespace signals
