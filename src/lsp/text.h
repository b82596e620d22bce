// The text of one open document as the editor holds it, and the translation
// between the editor's positions and byte offsets.
//
// Editor positions are zero-based lines and columns counted in UTF-16 code
// units (a character outside the Basic Multilingual Plane counts two). Lines
// end at "\n", "\r\n" or a lone "\r", as the editor counts them. A position
// past the end of its line means the end of that line; a line past the last
// one means the end of the text. A column that falls inside a surrogate pair
// means the start of that character.
//
// The text is kept as UTF-8 (what the editor sent, decoded from JSON), with
// the start of every line indexed, so a position is found by one lookup and a
// walk along one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lsp {

struct Position {
    int line = 0;
    int character = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Range {
    Position start, end;
    friend bool operator==(const Range&, const Range&) = default;
};

class Text {
public:
    Text() { index(); }
    explicit Text(std::string text) : text_(std::move(text)) { index(); }

    const std::string& str() const { return text_; }
    int lineCount() const { return int(lineStarts_.size()); }
    // The text of line `line` (zero-based) without its line break; empty past the end.
    std::string_view line(int line) const;
    // The byte offset where `line` starts (the text's size past the end).
    std::size_t lineStart(int line) const;

    // The byte offset of an editor position (clamped as described above).
    std::size_t offsetOf(Position p) const;
    // The editor position of a byte offset (clamped to the text; an offset
    // inside a UTF-8 sequence counts from the start of that character).
    Position positionOf(std::size_t offset) const;
    // The UTF-16 column of byte column `byteColumn` of line `line`.
    int column16(int line, std::size_t byteColumn) const;

    // Replaces the text between two editor positions with `with` (an
    // incremental change). A range whose end comes before its start is taken
    // the other way round.
    void replace(Range range, std::string_view with);
    // Replaces the whole text (a full change).
    void assign(std::string text);

private:
    void index();
    std::string text_;
    std::vector<std::uint32_t> lineStarts_;  // byte offset of the start of each line
};

// UTF-16 code units in the UTF-8 text `s` (a byte that is not valid UTF-8 counts one).
int utf16Length(std::string_view s);
// The byte length of the prefix of `s` that spans `units` UTF-16 code units
// (all of `s` when it is shorter; a pair half-covered is left out).
std::size_t utf8PrefixFor16(std::string_view s, int units);

// Whether a line holds nothing but spaces and tabs.
bool isBlank(std::string_view line);
// `s` with its ASCII letters in upper case (how cues and headings are written).
std::string upperAscii(std::string_view s);

}  // namespace lsp
