#include "lsp/text.h"

#include <gtest/gtest.h>

namespace lsp {
namespace {

// "é" is two bytes and one UTF-16 unit; "😀" four bytes and two units.
const std::string kText = "INT. CAFÉ 😀 - NIGHT\r\nMAREN\rLone CR line\n\nlast";

TEST(EditorText, PositionsCountUtf16UnitsAndEveryLineEnd) {
    const Text t(kText);
    ASSERT_EQ(t.lineCount(), 5);
    EXPECT_EQ(t.line(0), "INT. CAFÉ 😀 - NIGHT");
    EXPECT_EQ(t.line(2), "Lone CR line");
    EXPECT_EQ(t.line(3), "");
    struct Case {
        Position p;
        std::size_t offset;
    } cases[] = {
        {{0, 0}, 0},
        {{0, 9}, 10},            // after "CAFÉ": É took two bytes
        {{0, 10}, 11},           // the emoji's start
        {{0, 11}, 11},           // inside its surrogate pair: still its start
        {{0, 12}, 15},           // after its two units
        {{0, 999}, 23},          // past the line's end: before its "\r\n"
        {{1, 0}, 25},            // after "\r\n"
        {{2, 0}, 31},            // after a lone "\r"
        {{4, 4}, 49},            // the end of the text
        {{9, 0}, kText.size()},  // past the last line
        {{-1, 3}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.offsetOf(c.p), c.offset) << c.p.line << ":" << c.p.character;
    }
    // And back: offsets give the positions the editor counts.
    EXPECT_EQ(t.positionOf(15), (Position{0, 12}));
    EXPECT_EQ(t.positionOf(13), (Position{0, 10}));  // inside the emoji's bytes: its start
    EXPECT_EQ(t.positionOf(32), (Position{2, 1}));
    EXPECT_EQ(t.positionOf(kText.size() + 5), (Position{4, 4}));
    EXPECT_EQ(t.column16(0, 15), 12);
}

TEST(EditorText, IncrementalChangesApplyInOrder) {
    struct Case {
        const char* name;
        std::string before;
        Range range;
        std::string with;
        std::string after;
    } cases[] = {
        {"insert in a line", "INT. HOUSE - DAY\n", {{0, 13}, {0, 13}}, "LATE ", "INT. HOUSE - LATE DAY\n"},
        {"replace after an emoji", "😀ab\n", {{0, 2}, {0, 3}}, "X", "😀Xb\n"},
        {"join lines over CRLF", "one\r\ntwo", {{0, 3}, {1, 0}}, " ", "one two"},
        {"delete to past the end", "abc\ndef", {{0, 1}, {7, 0}}, "", "a"},
        {"reversed range", "abcdef", {{0, 4}, {0, 2}}, "-", "ab-ef"},
        {"new lines", "ab", {{0, 1}, {0, 1}}, "\n\n", "a\n\nb"},
    };
    for (const auto& c : cases) {
        Text t(c.before);
        t.replace(c.range, c.with);
        EXPECT_EQ(t.str(), c.after) << c.name;
        // The line index follows the edit.
        EXPECT_EQ(t.lineCount(), Text(c.after).lineCount()) << c.name;
    }
}

TEST(EditorText, Utf16LengthsOfOddBytes) {
    EXPECT_EQ(utf16Length("a\xC3\xA9\xF0\x9F\x98\x80"), 4);
    EXPECT_EQ(utf16Length("\xFF\xC3"), 2);  // bytes that are not UTF-8 count one each
    EXPECT_EQ(utf8PrefixFor16("\xF0\x9F\x98\x80z", 1), 0u);
    EXPECT_EQ(utf8PrefixFor16("\xF0\x9F\x98\x80z", 3), 5u);
}

}  // namespace
}  // namespace lsp
