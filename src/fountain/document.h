// Fountain screenplay text -> a flat list of screenplay elements.
//
// The reader follows the plain-text screenplay syntax: an optional title page
// ("Key: value" lines, indented continuation lines, ended by a blank line),
// scene headings (INT/EXT/EST/INT./EXT/INT/EXT/I/E followed by "." or a space,
// or forced with a leading "."; an optional "#12A#" scene number), action
// (forced with "!"), character cues (upper-case lines followed by dialogue, or
// forced with "@"; extensions such as "(V.O.)" and "(CONT'D)"; "^" marks dual
// dialogue), parentheticals, dialogue, lyrics ("~"), transitions (standalone
// upper-case lines ending in "TO:" or " OUT.", "FADE TO BLACK.", or forced
// with ">"), centered text ("> text <"),
// notes ("[[ ]]", dropped from the text and collected), boneyard ("/* */",
// dropped), sections ("#", "##", ...), synopses ("=") and page breaks ("===").
// Emphasis markers (*italic*, **bold**, ***both***, _underline_) are removed
// from element texts; a backslash keeps the next character literal.
//
// The reader never fails on syntax (anything unrecognised is action); it fails
// only on text that is not a screenplay at all: bytes that are not UTF-8 or
// that hold NUL or other binary control characters.
#pragma once

#include <functional>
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
    // Where the element stands in the script: from its first line's first
    // text byte to just past its last line's last text byte (1-based byte columns).
    int column = 0;
    int lastLine = 0;
    int endColumn = 0;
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

// A [[note]]: its text, and where it stands from "[[" to just past "]]".
struct Note {
    std::string text;
    int line = 0, column = 0;
    int endLine = 0, endColumn = 0;
};

struct Document {
    std::vector<TitleField> titlePage;
    std::vector<Element> elements;
    std::vector<Note> notes;  // every [[note]], in order
    // The value of the first title-page field whose key equals `key` without regard to case.
    std::string titleValue(std::string_view key) const;
};

// Errors: "input is not UTF-8 text (invalid byte sequence at offset N)",
// "input is binary, not a screenplay (control byte 0xNN at offset N)".
core::Result<Document> ParseDocument(std::string_view text);

// One element as the streaming reader hands it out. Its views point into the
// screenplay text, or, for texts the reader had to build (lines joined,
// emphasis removed, a note cut out of a line), into the reader's own storage,
// which is valid only during the call that hands the element out.
struct ElementView {
    Kind kind = Kind::Action;
    std::string_view text;
    int line = 0;
    int lineCount = 0;
    int column = 0, lastLine = 0, endColumn = 0;  // as Element's
    std::string_view sceneNumber;
    bool forced = false;
    std::string_view name;
    // The speaker's cue as written without "@" and "^" ("MAREN (V.O.)"): the
    // cue's own text for a cue, its cue's for the dialogue spoken under it.
    std::string_view cue;
    bool dual = false;
    int depth = 0;
    // When set, `text` is this one line's text with its emphasis removed, so a
    // reader that keeps elements may keep this slice instead of the text.
    std::string_view raw;
};

// Reads a screenplay in one pass without copying it: the title page goes to
// `titlePage`, the notes to `notes` (when not null), and every element to
// `sink` in script order once it is complete. Fails as ParseDocument does,
// before handing out anything.
core::Status ReadElements(std::string_view text, std::vector<TitleField>& titlePage, std::vector<Note>* notes,
                          const std::function<void(const ElementView&)>& sink);

// The extensions of a cue as written: "MAREN (V.O.) (CONT'D)" -> "V.O.", "CONT'D".
std::vector<std::string> cueExtensions(std::string_view cue);

// Removes emphasis markers and backslash escapes from one line of text.
std::string stripEmphasis(std::string_view s);
// The same into `out` (replacing its content); returns `s` itself when it has no marker.
std::string_view stripEmphasis(std::string_view s, std::string& out);

}  // namespace fountain
