#include "story/events.h"

#include <array>
#include <unordered_set>

#include "core/fs.h"
#include "core/json_read.h"

namespace story {

namespace cj = core::json;
using cj::Element;

namespace {

// Reads an object member of any content; null leaves it absent.
void readObject(Element v, std::string_view field, core::Value& out) {
    if (v.is_null()) return;
    if (!v.is_object()) cj::typeError(v, field, "object");
    out = cj::toValue(v);
}

constexpr std::array<std::string_view, 2> kTargetFields = {"kind", "id"};

void decodeTarget(Element v, std::optional<EventTarget>& out) {
    cj::Object obj;
    if (!cj::asObject(v, "target", obj)) return;
    if (!out) out.emplace();
    for (auto [k, m] : obj) {
        switch (cj::matchField(k, kTargetFields)) {
            case 0: cj::readString(m, "target.kind", out->kind); break;
            case 1: cj::readString(m, "target.id", out->id); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 12> kEventFields = {"schemaVersion", "eventId", "ts",      "op",
                                                           "status",        "producer", "project", "target",
                                                           "run",           "metrics",  "data",    "error"};

void decodeEvent(Element e, Event& out) {
    cj::Object obj;
    if (!cj::asObject(e, "Event", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kEventFields)) {
            case 0: cj::readString(v, "schemaVersion", out.schemaVersion); break;
            case 1: cj::readString(v, "eventId", out.eventId); break;
            case 2: cj::readString(v, "ts", out.ts); break;
            case 3: cj::readString(v, "op", out.op); break;
            case 4: cj::readString(v, "status", out.status); break;
            case 5: readObject(v, "producer", out.producer); break;
            case 6: readObject(v, "project", out.project); break;
            case 7: decodeTarget(v, out.target); break;
            case 8: readObject(v, "run", out.run); break;
            case 9: readObject(v, "metrics", out.metrics); break;
            case 10: readObject(v, "data", out.data); break;
            case 11: readObject(v, "error", out.error); break;
            default: break;
        }
    }
}

core::Result<Event> decodeWith(cj::Parser& parser, std::string_view line) {
    auto doc = parser.parse(line);
    if (!doc) return core::fail(doc.error());
    Event ev;
    try {
        decodeEvent(*doc, ev);
    } catch (const cj::DecodeError& e) {
        return core::fail(e.message());
    }
    return ev;
}

bool nonEmptyObject(const core::Value& v) { return v.asMap() != nullptr && !v.asMap()->empty(); }

void optObject(core::JsonWriter& w, std::string_view k, const core::Value& v) {
    if (!nonEmptyObject(v)) return;
    w.key(k);
    core::WriteValue(w, v);
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

constexpr std::array<std::string_view, 5> kTargetKinds = {"scene", "character", "location", "node", "entity"};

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

void writeEvent(core::JsonWriter& w, const Event& e) {
    w.beginObject();
    if (!e.schemaVersion.empty()) w.member("schemaVersion", e.schemaVersion);
    w.member("eventId", e.eventId);
    w.member("ts", e.ts);
    w.member("op", e.op);
    if (!e.status.empty()) w.member("status", e.status);
    optObject(w, "producer", e.producer);
    optObject(w, "project", e.project);
    if (e.target) {
        w.key("target");
        w.beginObject();
        w.member("kind", e.target->kind);
        w.member("id", e.target->id);
        w.endObject();
    }
    optObject(w, "run", e.run);
    optObject(w, "metrics", e.metrics);
    optObject(w, "data", e.data);
    optObject(w, "error", e.error);
    w.endObject();
}

core::Result<std::vector<Event>> ParseEvents(const std::string& path) {
    auto reader = core::LineReader::open(path, core::LongLines::Fail);
    if (!reader) return core::fail(core::Error::wrap("failed to open events.jsonl", reader.error()));
    cj::Parser parser;
    std::vector<Event> events;
    std::string_view line;
    while (reader->next(line)) {
        line = core::trimSpace(line);
        if (line.empty()) continue;
        auto ev = decodeWith(parser, line);
        if (!ev) return core::fail(core::wrapf(ev.error(), "failed to parse line {}", reader->lineNumber()));
        events.push_back(std::move(*ev));
    }
    if (reader->error()) return core::fail(core::Error::wrap("failed to read events.jsonl", *reader->error()));
    return events;
}

std::optional<EventTarget> extractEventTarget(const Event& e) {
    if (e.target) {
        const std::string_view id = core::trimSpace(e.target->id);
        if (!id.empty()) {
            std::string kind = lowerAscii(core::trimSpace(e.target->kind));
            if (kindIndex(kind) < 0) kind.clear();
            return EventTarget{std::move(kind), std::string(id)};
        }
    }
    if (nonEmptyObject(e.data)) {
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
        if (k < 0) continue;
        if (seen[k].insert(target->id).second) ids[k].push_back(std::move(target->id));
    }
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (!ids[k].empty()) return Scope{std::string(kTargetKinds[k]), std::move(ids[k]), true};
    return Scope::storyScope();
}

}  // namespace story
