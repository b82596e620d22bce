/*
 * Converts the source map, which ties story records to ranges in the script, to and from JSON, and
 * answers lookups by id or line. Constexpr field tables describe each record once and drive both
 * directions, with small tables nested in larger ones up to kMapFields. A map can be written in
 * one call, or streamed as head, elements and tail so that the elements need not be held in
 * memory. Both ways take names, order and omission rules from the same tables.
 */
#include "story/source_map.h"

#include <algorithm>
#include <array>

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
    // The initialiser gives name, omission rule, emptiness test, writer and reader, in that order.
    // The member pointer is a template argument, so the lambdas need no captures.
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
                // The clear above comes first, so null leaves an empty list even when the record
                // already held items.
                if (e.is_null()) return;
                if (!e.is_array()) cj::typeError(e, "", "array");
                // emplace_back adds a default record and returns a reference to it, so each item
                // is decoded in place and members absent from the JSON keep their defaults.
                for (Element item : cj::arrayOf(e)) cj::decodeFields(item, *Fs, (out.*M).emplace_back());
            }};
}

template <auto M>
constexpr cj::Field<core::MemberClass<M>> stringList(std::string_view name, cj::Omit omit) {
    using W = core::MemberClass<M>;
    // The false makes an empty list come out as [] and not as null.
    return {name, omit, [](const W& r) { return (r.*M).empty(); },
            [](core::JsonWriter& w, const W& r) { w.stringList(r.*M, false); },
            [](Element e, W& out) { cj::readStringList(e, "", out.*M); }};
}

// The order of entries is the order of members in the JSON. A table must be defined before the
// ones that take its address, which is why positions come first, then ranges, then the records
// that use them.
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
    // No emptiness test is given, which is fine only with Omit::Never: writeMembers calls the test
    // for Omit::WhenEmpty fields alone.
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
// Spellings are written even when empty, unlike the extensions of an element.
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

// Written from this constant, since the writer of "version" ignores the map it is given. That
// field has no reader, so a version found in a document is not stored.
constexpr int kVersion = 1;

// Streaming depends on this order: writeSourceMapHead writes what stands before "elements" and
// writeSourceMapTail what stands after it, so moving an entry across it changes which call needs
// its data.
constexpr auto kMapFields = std::to_array<cj::Field<SourceMap>>({
    cj::custom<SourceMap>("version", nullptr, [](core::JsonWriter& w, const SourceMap&) { w.integer(kVersion); }, nullptr),
    cj::text<&SourceMap::script>("script"),
    cj::text<&SourceMap::copy>("copy"),
    cj::text<&SourceMap::scriptSha256>("scriptSha256"),
    list<&kTitleFields, &SourceMap::titlePage>("titlePage"),
    // The elements, by far the longest list, come right after the head, so a
    // parse can write them as it builds them and keep only the rest.
    list<&kElementFields, &SourceMap::elements>("elements"),
    list<&kSceneFields, &SourceMap::scenes>("scenes"),
    list<&kCharacterFields, &SourceMap::characters>("characters"),
    list<&kLocationFields, &SourceMap::locations>("locations"),
    list<&kNoteFields, &SourceMap::notes>("notes"),
    cj::custom<SourceMap>(
        "pageBreaks", nullptr,
        [](core::JsonWriter& w, const SourceMap& m) {
            // The items are plain integers, so list, which decodes each item through a field
            // table, does not fit.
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
            // One object with the cue as key and the id as value, for example {"ANN":"c1"}.
            w.beginObject();
            for (const auto& [cue, id] : m.aliases) w.member(cue, id);
            w.endObject();
        },
        [](Element e, SourceMap& out) { cj::readStringMap(e, "", out.aliases); }, cj::Omit::WhenEmpty),
    stringList<&SourceMap::retiredIds>("retiredIds", cj::Omit::WhenEmpty),
});
static_assert(cj::distinctNames(kMapFields));
// Counted from 0: version, script, copy, scriptSha256 and titlePage take 0 to 4. A field added
// before "elements" must raise this number, and the assertion below stops the build if it doesn't.
constexpr std::size_t kElementsField = 5;
static_assert(kMapFields[kElementsField].name == "elements");

// Writes the members [from, to) of the map (no braces).
void writeMembers(core::JsonWriter& w, const SourceMap& m, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const auto& f = kMapFields[i];
        // The omission rule is tested first because f.empty is null for fields such as "version"
        // and "pageBreaks".
        if (f.omit == cj::Omit::WhenEmpty && f.empty(m)) continue;
        w.key(f.name);
        f.write(w, m);
    }
}

// Linear search that returns the first exact match, or null. The pointer refers into `items` and
// is lost when that vector changes.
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
    // The line lies before the first heading, or there are no scenes.
    if (it == scenes.begin()) return nullptr;
    --it;
    return line <= std::max(it->lastLine, it->heading.start.line) ? &*it : nullptr;
}

// Tries scenes, elements, characters and locations in turn, so an id used by two kinds resolves to
// the earlier kind. Characters and locations give their first range; one without ranges falls
// through to the next kind.
std::optional<Range> SourceMap::rangeOf(std::string_view id) const {
    // An empty id would otherwise match a record that was read without one.
    if (id.empty()) return std::nullopt;
    if (const auto* s = scene(id)) return s->heading;
    if (const auto* e = element(id)) return e->range;
    if (const auto* c = character(id); c && !c->cues.empty()) return c->cues.front();
    if (const auto* l = location(id); l && !l->headings.empty()) return l->headings.front();
    return std::nullopt;
}

core::Result<SourceMap> decodeSourceMap(std::string_view text) {
    cj::Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return core::fail(doc.error());
    SourceMap m;
    // A decoding error returns from here, so a partly filled map never reaches the caller.
    TRY(cj::decodeRecord(*doc, "SourceMap", source_json::kMapFields, m));
    return m;
}

core::Result<SourceMap> readSourceMap(const std::string& projectRoot) {
    const std::string path = projectRoot + "/" + std::string(kSourceMapFile);
    // A project without a source map is not an error and yields an empty map. A file that exists
    // but can't be read or decoded is one.
    if (!core::pathExists(path)) return SourceMap{};
    auto text = core::readFile(path);
    if (!text) return core::fail(core::Error::wrap("read source map", text.error()));
    auto m = decodeSourceMap(*text);
    if (!m) return core::fail(core::Error::wrap("read source map", m.error()));
    return m;
}

void writeSourceMap(core::JsonWriter& w, const SourceMap& m) { cj::writeFields(w, source_json::kMapFields, m); }

// Leaves the object and the elements array open. The caller must then write each element with
// writeElementSource and finish with writeSourceMapTail. m.elements is not looked at, and the
// script fields and title page must be final by now, while the later members may still be filled
// in before the tail.
void writeSourceMapHead(core::JsonWriter& w, const SourceMap& m) {
    w.beginObject();
    source_json::writeMembers(w, m, 0, source_json::kElementsField);
    w.key("elements");
    w.beginArray();
}

void writeElementSource(core::JsonWriter& w, const ElementSource& e) { cj::writeFields(w, source_json::kElementFields, e); }

// Closes the array the head opened, then writes the fields from index 6 on. The + 1 skips
// "elements", which would otherwise appear twice.
void writeSourceMapTail(core::JsonWriter& w, const SourceMap& m) {
    w.endArray();
    source_json::writeMembers(w, m, source_json::kElementsField + 1, source_json::kMapFields.size());
    w.endObject();
}

}  // namespace story
