/*
 * Decodes and writes event log lines, and works out from the events which story entities changed.
 * One field table per record drives both directions, and ParseEvents and DecodeEvent share
 * decodeWith, so they accept the same lines. For the scope, each event is reduced to one target,
 * and the ids are gathered by kind; the order of kTargetKinds then decides which kind is reported.
 */
#include "story/events.h"

#include <array>
#include <unordered_set>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"

namespace story {

namespace cj = core::json;
using cj::Element;

namespace {

// Reads an object member of any content; null leaves it absent.
void readObject(Element v, core::Value& out) {
    if (v.is_null()) return;
    // The path is left empty here; the final message still names the member, as in "into field
    // metrics of type object".
    if (!v.is_object()) cj::typeError(v, "", "object");
    out = cj::toValue(v);
}

// Anything that is not a map counts as empty, null included. A false result therefore guarantees
// that asMap() is not null, which extractEventTarget relies on.
bool emptyObject(const core::Value& v) { return v.asMap() == nullptr || v.asMap()->empty(); }

// An object member of any content, left out when absent or empty.
template <auto M>
constexpr cj::Field<Event> object(std::string_view name) {
    return cj::custom<Event>(
        name, [](const Event& e) { return emptyObject(e.*M); },
        [](core::JsonWriter& w, const Event& e) { core::WriteValue(w, e.*M); },
        [](Element v, Event& e) { readObject(v, e.*M); }, cj::Omit::WhenEmpty);
}

// The members of an event line and of its target, declared once for the writer and the decoder.
constexpr auto kTargetFields = std::to_array<cj::Field<EventTarget>>({
    cj::text<&EventTarget::kind>("kind"),
    cj::text<&EventTarget::id>("id"),
});
static_assert(cj::distinctNames(kTargetFields));

// The order here is the order of the written members. eventId, ts and op carry no omit rule, so
// they are written even when empty, as "ts":"".
constexpr auto kEventFields = std::to_array<cj::Field<Event>>({
    cj::text<&Event::schemaVersion>("schemaVersion", cj::Omit::WhenEmpty),
    cj::text<&Event::eventId>("eventId"),
    cj::text<&Event::ts>("ts"),
    cj::text<&Event::op>("op"),
    cj::text<&Event::status>("status", cj::Omit::WhenEmpty),
    object<&Event::producer>("producer"),
    object<&Event::project>("project"),
    cj::optionalRecord<&kTargetFields, &Event::target>("target"),
    object<&Event::run>("run"),
    object<&Event::metrics>("metrics"),
    object<&Event::data>("data"),
    object<&Event::error>("error"),
});
static_assert(cj::distinctNames(kEventFields));

// The caller supplies the parser so that it can be reused from line to line. Errors come back
// without a prefix; ParseEvents adds the line number itself.
core::Result<Event> decodeWith(cj::Parser& parser, std::string_view line) {
    auto doc = parser.parse(line);
    if (!doc) return core::fail(doc.error());
    Event ev;
    TRY(cj::decodeRecord(*doc, "Event", kEventFields, ev));
    return ev;
}

// The order is a priority: ComputeScopeFromEvents reports the first kind here that has ids.
// Positions also index its per-kind arrays.
constexpr std::array<std::string_view, 5> kTargetKinds = {"scene", "character", "location", "node", "entity"};

// Compares exactly, so callers trim and lower-case first. Returns -1 for an unknown kind, which
// must be ruled out before the result is used as an index.
int kindIndex(std::string_view kind) {
    for (std::size_t i = 0; i < kTargetKinds.size(); ++i)
        if (kTargetKinds[i] == kind) return static_cast<int>(i);
    return -1;
}

}  // namespace

core::Result<Event> DecodeEvent(std::string_view line) {
    thread_local cj::Parser parser;
    return decodeWith(parser, line);
}

void writeEvent(core::JsonWriter& w, const Event& e) { cj::writeFields(w, kEventFields, e); }

core::Result<std::vector<Event>> ParseEvents(const std::string& path) {
    auto reader = core::LineReader::open(path, core::LongLines::Fail);
    if (!reader) return core::fail(core::Error::wrap("failed to open events.jsonl", reader.error()));
    cj::Parser parser;
    std::vector<Event> events;
    std::string_view line;
    while (reader->next(line)) {
        // Trimming first makes a line of nothing but white space, such as a lone carriage return,
        // count as blank.
        line = core::trimSpace(line);
        if (line.empty()) continue;
        auto ev = decodeWith(parser, line);
        if (!ev) return core::fail(core::wrapf(ev.error(), "failed to parse line {}", reader->lineNumber()));
        events.push_back(std::move(*ev));
    }
    // The loop ends alike at the end of the file and on a read failure; without this check a
    // cut-off log would pass for a whole one.
    if (reader->error()) return core::fail(core::Error::wrap("failed to read events.jsonl", *reader->error()));
    return events;
}

std::optional<EventTarget> extractEventTarget(const Event& e) {
    if (e.target) {
        const std::string_view id = core::trimSpace(e.target->id);
        if (!id.empty()) {
            std::string kind = core::asciiLower(core::trimSpace(e.target->kind));
            // An unknown kind is cleared but its id still wins over data: kind "act" with id "a1"
            // gives an empty kind and "a1".
            if (kindIndex(kind) < 0) kind.clear();
            return EventTarget{std::move(kind), std::string(id)};
        }
    }
    if (!emptyObject(e.data)) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDataKeys = {{
            {"sceneId", "scene"},
            {"characterId", "character"},
            {"locationId", "location"},
            {"nodeId", "node"},
            {"entityId", "entity"},
        }};
        for (const auto& [key, kind] : kDataKeys) {
            auto it = e.data.asMap()->find(key);
            if (it == e.data.asMap()->end()) continue;
            // A value that is not a string gives null here, so {"sceneId":7,"characterId":"c1"}
            // moves on to the character. Unlike the target's id, the value is not trimmed.
            const std::string* value = it->second.asString();
            if (value && !value->empty()) return EventTarget{std::string(kind), *value};
        }
    }
    return std::nullopt;
}

Scope ComputeScopeFromEvents(const std::vector<Event>& events, const StoryGraph& /*graph*/) {
    if (events.empty()) return Scope::storyScope();
    // Per kind: the ids in order of first appearance, and a set to keep them unique.
    std::array<std::vector<std::string>, kTargetKinds.size()> ids;
    // One set per kind, since a scene and a character may carry the same id.
    std::array<std::unordered_set<std::string>, kTargetKinds.size()> seen;
    for (const auto& e : events) {
        const std::string_view op = core::trimSpace(e.op);
        if (op.empty()) continue;
        auto target = extractEventTarget(e);
        if (!target) {
            // A scene operation that names no scene could have touched any of them.
            if (op.find("scene") != std::string_view::npos) return Scope::storyScope();
            continue;
        }
        const int k = kindIndex(target->kind);
        // Targets of unknown kind stop here, before k can index the arrays.
        if (k < 0) continue;
        // The set takes a copy of the id first; only then may the id be moved into the list.
        if (seen[k].insert(target->id).second) ids[k].push_back(std::move(target->id));
    }
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (!ids[k].empty()) return Scope{std::string(kTargetKinds[k]), std::move(ids[k]), true};
    return Scope::storyScope();
}

}  // namespace story
