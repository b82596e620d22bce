#include "story/source_map.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/try.h"

namespace story {

namespace cj = core::json;
using cj::Element;

// The field lists of the source map (a named namespace: the unity build puts
// this file beside the story records' own lists).
namespace source_json {

// A member of type int (positions, depths, line numbers).
template <auto M>
constexpr cj::Field<core::MemberClass<M>> intField(std::string_view name, cj::Omit omit = cj::Omit::Never) {
    using W = core::MemberClass<M>;
    return {name, omit, [](const W& r) { return r.*M == 0; }, [](core::JsonWriter& w, const W& r) { w.integer(r.*M); },
            [](Element e, W& out) { cj::readInt(e, "", out.*M); }};
}

// A list of records written as [] when empty (left out with Omit::WhenEmpty); null reads as empty.
template <auto Fs, auto M>
constexpr cj::Field<core::MemberClass<M>> list(std::string_view name, cj::Omit omit = cj::Omit::Never) {
    using W = core::MemberClass<M>;
    return {name, omit, [](const W& r) { return (r.*M).empty(); },
            [](core::JsonWriter& w, const W& r) {
                w.beginArray();
                for (const auto& item : r.*M) cj::writeFields(w, *Fs, item);
                w.endArray();
            },
            [](Element e, W& out) {
                (out.*M).clear();
                if (e.is_null()) return;
                if (!e.is_array()) cj::typeError(e, "", "array");
                for (Element item : cj::arrayOf(e)) cj::decodeFields(item, *Fs, (out.*M).emplace_back());
            }};
}

template <auto M>
constexpr cj::Field<core::MemberClass<M>> stringList(std::string_view name, cj::Omit omit) {
    using W = core::MemberClass<M>;
    return {name, omit, [](const W& r) { return (r.*M).empty(); },
            [](core::JsonWriter& w, const W& r) { w.stringList(r.*M, false); },
            [](Element e, W& out) { cj::readStringList(e, "", out.*M); }};
}

constexpr auto kPositionFields = std::to_array<cj::Field<Position>>({
    intField<&Position::line>("line"),
    intField<&Position::column>("column"),
});
constexpr auto kRangeFields = std::to_array<cj::Field<Range>>({
    cj::record<&kPositionFields, &Range::start>("start"),
    cj::record<&kPositionFields, &Range::end>("end"),
});

// A list of ranges (a character's cues, a location's headings).
template <auto M>
constexpr cj::Field<core::MemberClass<M>> rangeList(std::string_view name) {
    using W = core::MemberClass<M>;
    return {name, cj::Omit::Never, nullptr,
            [](core::JsonWriter& w, const W& r) {
                w.beginArray();
                for (const auto& item : r.*M) cj::writeFields(w, kRangeFields, item);
                w.endArray();
            },
            [](Element e, W& out) {
                (out.*M).clear();
                if (e.is_null()) return;
                if (!e.is_array()) cj::typeError(e, "", "array");
                for (Element item : cj::arrayOf(e)) cj::decodeFields(item, kRangeFields, (out.*M).emplace_back());
            }};
}

constexpr auto kSceneFields = std::to_array<cj::Field<SceneSource>>({
    cj::text<&SceneSource::id>("id"),
    cj::record<&kRangeFields, &SceneSource::heading>("heading"),
    intField<&SceneSource::lastLine>("lastLine"),
    cj::text<&SceneSource::number>("number", cj::Omit::WhenEmpty),
});
constexpr auto kElementFields = std::to_array<cj::Field<ElementSource>>({
    cj::text<&ElementSource::id>("id"),
    cj::text<&ElementSource::sceneId>("sceneId"),
    cj::record<&kRangeFields, &ElementSource::range>("range"),
    cj::text<&ElementSource::cue>("cue", cj::Omit::WhenEmpty),
    stringList<&ElementSource::extensions>("extensions", cj::Omit::WhenEmpty),
    cj::boolean<&ElementSource::dual>("dual", cj::Omit::WhenEmpty),
});
void appendInt(std::string& out, int v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
void appendRange(std::string& out, const Range& r) {
    out += "{\"start\":{\"line\":";
    appendInt(out, r.start.line);
    out += ",\"column\":";
    appendInt(out, r.start.column);
    out += "},\"end\":{\"line\":";
    appendInt(out, r.end.line);
    out += ",\"column\":";
    appendInt(out, r.end.column);
    out += "}}";
}

// One element, by far the most numerous record of the map: written by hand in
// the form kElementFields gives, without a pass over the field list per member.
void writeElement(core::JsonWriter& w, const ElementSource& e) {
    thread_local std::string s;
    s.clear();
    s += "{\"id\":";
    core::appendJsonString(s, e.id);
    s += ",\"sceneId\":";
    core::appendJsonString(s, e.sceneId);
    s += ",\"range\":";
    appendRange(s, e.range);
    if (!e.cue.empty()) {
        s += ",\"cue\":";
        core::appendJsonString(s, e.cue);
    }
    if (!e.extensions.empty()) {
        s += ",\"extensions\":[";
        for (std::size_t i = 0; i < e.extensions.size(); ++i) {
            if (i) s += ',';
            core::appendJsonString(s, e.extensions[i]);
        }
        s += ']';
    }
    if (e.dual) s += ",\"dual\":true";
    s += '}';
    w.raw(s);
}

constexpr auto kCharacterFields = std::to_array<cj::Field<CharacterSource>>({
    cj::text<&CharacterSource::id>("id"),
    rangeList<&CharacterSource::cues>("cues"),
    stringList<&CharacterSource::spellings>("spellings", cj::Omit::Never),
});
constexpr auto kLocationFields = std::to_array<cj::Field<LocationSource>>({
    cj::text<&LocationSource::id>("id"),
    rangeList<&LocationSource::headings>("headings"),
});
constexpr auto kNoteFields = std::to_array<cj::Field<NoteSource>>({
    cj::record<&kRangeFields, &NoteSource::range>("range"),
    cj::text<&NoteSource::text>("text"),
});
constexpr auto kSectionFields = std::to_array<cj::Field<SectionSource>>({
    cj::record<&kRangeFields, &SectionSource::range>("range"),
    intField<&SectionSource::depth>("depth"),
    cj::text<&SectionSource::text>("text"),
});
constexpr auto kTitleFields = std::to_array<cj::Field<TitleEntry>>({
    cj::text<&TitleEntry::key>("key"),
    cj::text<&TitleEntry::value>("value"),
});

constexpr int kVersion = 1;

constexpr auto kMapFields = std::to_array<cj::Field<SourceMap>>({
    cj::custom<SourceMap>("version", nullptr, [](core::JsonWriter& w, const SourceMap&) { w.integer(kVersion); }, nullptr),
    cj::text<&SourceMap::script>("script"),
    cj::text<&SourceMap::copy>("copy"),
    cj::text<&SourceMap::scriptSha256>("scriptSha256"),
    list<&kTitleFields, &SourceMap::titlePage>("titlePage"),
    // The elements, by far the longest list, come right after the head, so a
    // parse can write them as it builds them and keep only the rest.
    cj::custom<SourceMap>(
        "elements", nullptr,
        [](core::JsonWriter& w, const SourceMap& m) {
            w.beginArray();
            for (const auto& e : m.elements) writeElement(w, e);
            w.endArray();
        },
        [](Element e, SourceMap& out) {
            out.elements.clear();
            if (e.is_null()) return;
            if (!e.is_array()) cj::typeError(e, "", "array");
            for (Element item : cj::arrayOf(e)) cj::decodeFields(item, kElementFields, out.elements.emplace_back());
        }),
    list<&kSceneFields, &SourceMap::scenes>("scenes"),
    list<&kCharacterFields, &SourceMap::characters>("characters"),
    list<&kLocationFields, &SourceMap::locations>("locations"),
    list<&kNoteFields, &SourceMap::notes>("notes"),
    cj::custom<SourceMap>(
        "pageBreaks", nullptr,
        [](core::JsonWriter& w, const SourceMap& m) {
            w.beginArray();
            for (int l : m.pageBreaks) w.integer(l);
            w.endArray();
        },
        [](Element e, SourceMap& out) {
            out.pageBreaks.clear();
            if (e.is_null()) return;
            if (!e.is_array()) cj::typeError(e, "", "array");
            for (Element item : cj::arrayOf(e)) cj::readInt(item, "", out.pageBreaks.emplace_back());
        }),
    list<&kSectionFields, &SourceMap::sections>("sections"),
    cj::custom<SourceMap>(
        "aliases", [](const SourceMap& m) { return m.aliases.empty(); },
        [](core::JsonWriter& w, const SourceMap& m) {
            w.beginObject();
            for (const auto& [cue, id] : m.aliases) w.member(cue, id);
            w.endObject();
        },
        [](Element e, SourceMap& out) { cj::readStringMap(e, "", out.aliases); }, cj::Omit::WhenEmpty),
    stringList<&SourceMap::retiredIds>("retiredIds", cj::Omit::WhenEmpty),
});
static_assert(cj::distinctNames(kMapFields));
constexpr std::size_t kElementsField = 5;
static_assert(kMapFields[kElementsField].name == "elements");
// The same list reading everything but the elements.
constexpr auto kOutlineFields = [] {
    auto f = kMapFields;
    f[kElementsField].read = nullptr;
    return f;
}();

// Writes the members [from, to) of the map (no braces).
void writeMembers(core::JsonWriter& w, const SourceMap& m, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const auto& f = kMapFields[i];
        if (f.omit == cj::Omit::WhenEmpty && f.empty(m)) continue;
        w.key(f.name);
        f.write(w, m);
    }
}

template <typename T>
const T* findById(const std::vector<T>& items, std::string_view id) {
    for (const auto& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

}  // namespace source_json
using source_json::findById;

const SceneSource* SourceMap::scene(std::string_view id) const { return findById(scenes, id); }
const ElementSource* SourceMap::element(std::string_view id) const { return findById(elements, id); }
const CharacterSource* SourceMap::character(std::string_view id) const { return findById(characters, id); }
const LocationSource* SourceMap::location(std::string_view id) const { return findById(locations, id); }

const SceneSource* SourceMap::sceneAtLine(int line) const {
    // Scenes are in script order: the last one whose heading is at or before the line.
    auto it = std::upper_bound(scenes.begin(), scenes.end(), line,
                               [](int l, const SceneSource& s) { return l < s.heading.start.line; });
    if (it == scenes.begin()) return nullptr;
    --it;
    return line <= std::max(it->lastLine, it->heading.start.line) ? &*it : nullptr;
}

std::optional<Range> SourceMap::rangeOf(std::string_view id) const {
    if (id.empty()) return std::nullopt;
    if (const auto* s = scene(id)) return s->heading;
    if (const auto* e = element(id)) return e->range;
    if (const auto* c = character(id); c && !c->cues.empty()) return c->cues.front();
    if (const auto* l = location(id); l && !l->headings.empty()) return l->headings.front();
    return std::nullopt;
}

SourceIndex::SourceIndex(const SourceMap& m) {
    scenes_.reserve(m.scenes.size());
    elements_.reserve(m.elements.size());
    ranges_.reserve(m.scenes.size() + m.elements.size() + m.characters.size() + m.locations.size());
    // The first entry of an id wins, as in SourceMap::rangeOf: scenes, then
    // elements, characters and locations.
    for (const auto& s : m.scenes) {
        scenes_.emplace(s.id, &s);
        ranges_.emplace(s.id, s.heading);
    }
    for (const auto& e : m.elements) {
        elements_.emplace(e.id, &e);
        ranges_.emplace(e.id, e.range);
    }
    for (const auto& c : m.characters)
        if (!c.cues.empty()) ranges_.emplace(c.id, c.cues.front());
    for (const auto& l : m.locations)
        if (!l.headings.empty()) ranges_.emplace(l.id, l.headings.front());
}

std::optional<Range> SourceIndex::rangeOf(std::string_view id) const {
    auto it = ranges_.find(id);
    if (it == ranges_.end()) return std::nullopt;
    return it->second;
}
const SceneSource* SourceIndex::scene(std::string_view id) const {
    auto it = scenes_.find(id);
    return it == scenes_.end() ? nullptr : it->second;
}
const ElementSource* SourceIndex::element(std::string_view id) const {
    auto it = elements_.find(id);
    return it == elements_.end() ? nullptr : it->second;
}

core::Result<SourceMap> decodeSourceMap(std::string_view text, SourceParts parts) {
    cj::Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return core::fail(doc.error());
    SourceMap m;
    if (parts == SourceParts::Outline) {
        TRY(cj::decodeRecord(*doc, "SourceMap", source_json::kOutlineFields, m));
    } else {
        TRY(cj::decodeRecord(*doc, "SourceMap", source_json::kMapFields, m));
    }
    return m;
}

core::Result<SourceMap> readSourceMap(const std::string& projectRoot, SourceParts parts) {
    const std::string path = projectRoot + "/" + std::string(kSourceMapFile);
    if (!core::pathExists(path)) return SourceMap{};
    auto text = core::readFile(path);
    if (!text) return core::fail(core::Error::wrap("read source map", text.error()));
    auto m = decodeSourceMap(*text, parts);
    if (!m) return core::fail(core::Error::wrap("read source map", m.error()));
    return m;
}

void writeSourceMap(core::JsonWriter& w, const SourceMap& m) { cj::writeFields(w, source_json::kMapFields, m); }

void writeSourceMapHead(core::JsonWriter& w, const SourceMap& m) {
    w.beginObject();
    source_json::writeMembers(w, m, 0, source_json::kElementsField);
    w.key("elements");
    w.beginArray();
}

void writeElementSource(core::JsonWriter& w, const ElementSource& e) { source_json::writeElement(w, e); }

void writeSourceMapTail(core::JsonWriter& w, const SourceMap& m) {
    w.endArray();
    source_json::writeMembers(w, m, source_json::kElementsField + 1, source_json::kMapFields.size());
    w.endObject();
}

}  // namespace story
