// Where the story came from: the source map of a parsed screenplay,
// story/source.json beside story/story.json.
//
// It ties every scene, element, character and location of the story to its
// place in the writer's own script (the file given to `zarno-tools parser
// parse`, made absolute), and keeps what the story records do not hold: the
// whole title page, notes, page breaks, sections, each spoken line's cue as
// written with its extensions and dual-dialogue flag, the cue merges applied,
// and the ids retired by earlier parses (never handed out again).
//
// Positions: `line` 1-based; `column` 1-based, counted in bytes of the UTF-8
// line (a byte-order mark at the start of the file is not counted); a range's
// `end` is the position just past its last byte. The file is written in one
// canonical form, so an unchanged script gives the same bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_write.h"

namespace story {

struct Position {
    int line = 0;
    int column = 0;
};
struct Range {
    Position start, end;
};

struct SceneSource {
    std::string id;
    Range heading;
    int lastLine = 0;    // the last source line of the scene's content (its heading's line when it has none)
    std::string number;  // "12A" from "#12A#"; empty when none
};
struct ElementSource {
    std::string id, sceneId;
    Range range;
    // Spoken elements (dialogue, parentheticals, lyrics under a cue) only.
    std::string cue;                      // "MAREN (V.O.)": the cue as written, without "@" and "^"
    std::vector<std::string> extensions;  // "V.O."
    bool dual = false;
};
struct CharacterSource {
    std::string id;
    std::vector<Range> cues;             // every cue line of the character, in script order
    std::vector<std::string> spellings;  // cue names as written, in order of first appearance
};
struct LocationSource {
    std::string id;
    std::vector<Range> headings;
};
struct NoteSource {
    Range range;
    std::string text;
};
struct SectionSource {
    Range range;
    int depth = 0;
    std::string text;
};
struct TitleEntry {
    std::string key, value;
};

struct SourceMap {
    std::string script, copy, scriptSha256;
    std::vector<TitleEntry> titlePage;
    std::vector<SceneSource> scenes;
    std::vector<ElementSource> elements;
    std::vector<CharacterSource> characters;
    std::vector<LocationSource> locations;
    std::vector<NoteSource> notes;
    std::vector<int> pageBreaks;  // source lines of "===" page breaks
    std::vector<SectionSource> sections;
    std::map<std::string, std::string> aliases;  // cue -> character id, for the merges applied
    std::vector<std::string> retiredIds;         // scene and element ids of earlier parses that are gone

    // The range a target id points at: a scene's heading, an element, a
    // character's first cue, a location's first heading; nullopt for an unknown id.
    std::optional<Range> rangeOf(std::string_view id) const;
    const SceneSource* scene(std::string_view id) const;
    const ElementSource* element(std::string_view id) const;
    const CharacterSource* character(std::string_view id) const;
    const LocationSource* location(std::string_view id) const;
    // The scene whose lines hold `line` (from its heading to its last line); null when none does.
    const SceneSource* sceneAtLine(int line) const;
};

// The file name beside story/story.json.
inline constexpr std::string_view kSourceMapFile = "story/source.json";

// Reads <projectRoot>/story/source.json; a project without one gives an empty
// map (script empty), not an error. Errors: "read source map: <reason>".
core::Result<SourceMap> readSourceMap(const std::string& projectRoot);
// Decodes the text of a source map.
core::Result<SourceMap> decodeSourceMap(std::string_view text);
// Writes the map as one JSON document (the writer's indentation decides the layout).
void writeSourceMap(core::JsonWriter& w, const SourceMap& m);
// The same document in pieces, for a writer that hands the elements out as
// they are built: everything before the elements (opening their list), one
// element at a time, then the rest (closing the list and the document).
// Head, the elements of `m` and tail give writeSourceMap's bytes.
void writeSourceMapHead(core::JsonWriter& w, const SourceMap& m);
void writeElementSource(core::JsonWriter& w, const ElementSource& e);
void writeSourceMapTail(core::JsonWriter& w, const SourceMap& m);

}  // namespace story
