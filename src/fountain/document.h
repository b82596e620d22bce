// Fountain screenplay text -> a flat list of screenplay elements.
//
// The reader follows the plain-text screenplay syntax: an optional title page
// ("Key: value" lines, indented continuation lines, ended by a blank line),
// scene headings (INT/EXT/EST/INT./EXT/INT/EXT/I/E followed by "." or a space,
// or forced with a leading "."; an optional "#12A#" scene number), action
// (forced with "!"), character cues (upper-case lines followed by dialogue, or
// forced with "@"; extensions such as "(V.O.)" and "(CONT'D)"; "^" marks dual
// dialogue), parentheticals, dialogue, lyrics ("~"), transitions (upper-case
// lines ending in "TO:", or forced with ">"), centered text ("> text <"),
// notes ("[[ ]]", dropped from the text and collected), boneyard ("/* */",
// dropped), sections ("#", "##", ...), synopses ("=") and page breaks ("===").
// Emphasis markers (*italic*, **bold**, ***both***, _underline_) are removed
// from element texts; a backslash keeps the next character literal.
//
// The reader never fails on syntax (anything unrecognised is action); it fails
// only on text that is not a screenplay at all: bytes that are not UTF-8 or
// that hold NUL or other binary control characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace fountain {

enum class Kind {
    SceneHeading,
    Action,
    Character,
    Parenthetical,
    Dialogue,
    Lyrics,
    Transition,
    Centered,
    Section,
    Synopsis,
    PageBreak,
};

// The element type's name as written in story records ("scene-heading", "action", ...).
std::string_view kindName(Kind k);

struct Element {
    Kind kind = Kind::Action;
    std::string text;         // the element's text, emphasis markers removed; lines joined by "\n"
    int line = 0;             // first source line (1-based)
    int lineCount = 0;        // source lines the element spans
    // Scene headings.
    std::string sceneNumber;  // "12A" from "#12A#"; empty when none
    bool forced = false;      // heading forced with ".", cue forced with "@", action with "!", transition with ">"
    // Character cues (and the dialogue, parentheticals and lyrics spoken under them).
    std::string name;         // the cue's name without extensions, e.g. "MAREN"
    std::vector<std::string> extensions;  // "V.O.", "CONT'D"
    bool dual = false;        // the cue ends in "^": spoken at the same time as the previous cue
    // Sections.
    int depth = 0;            // number of "#"
};

struct TitleField {
    std::string key;    // as written, e.g. "Draft date"
    std::string value;  // continuation lines joined by "\n"
};

struct Document {
    std::vector<TitleField> titlePage;
    std::vector<Element> elements;
    std::vector<std::string> notes;  // the text of every [[note]], in order
    // The value of the first title-page field whose key equals `key` without regard to case.
    std::string titleValue(std::string_view key) const;
};

// Errors: "input is not UTF-8 text (invalid byte sequence at offset N)",
// "input is binary, not a screenplay (control byte 0xNN at offset N)".
core::Result<Document> ParseDocument(std::string_view text);

// Removes emphasis markers and backslash escapes from one line of text.
std::string stripEmphasis(std::string_view s);

}  // namespace fountain
