/*
 * Feeds screenplay text to ParseDocument and compares what comes out with expected values. The
 * syntax rules run as a table: parse and show turn the elements into short strings, so one row can
 * state kind, text, speaker and order together. The title page, the notes and the errors are read
 * straight from the result, down to line, column and byte offset.
 */
#include "fountain/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fountain {
namespace {

// One element as "kind|text" plus cue details where they matter.
std::string show(const Element& e) {
    // Details are added only when they are set, so an unexpected name or scene number shows up as
    // a mismatch in a row that does not list it.
    std::string s = std::string(kindName(e.kind)) + "|" + e.text;
    if (!e.name.empty() && e.kind != Kind::Character) s += "|@" + e.name;
    if (e.kind == Kind::Character) {
        // A cue starts over from its name, so e.text is not compared for characters. The
        // extensions are stored without parentheses, which are put back here: MAREN (V.O.) becomes
        // character|MAREN|(V.O.).
        s = "character|" + e.name;
        for (const auto& x : e.extensions) s += "|(" + x + ")";
        if (e.dual) s += "|^";
    }
    // The field holds the number without its hash signs: #12A# in the script is stored as 12A and
    // shown as |#12A.
    if (!e.sceneNumber.empty()) s += "|#" + e.sceneNumber;
    if (e.kind == Kind::Section) s += "|depth=" + std::to_string(e.depth);
    return s;
}

// A failed parse is recorded without ending the test and gives an empty list, so the remaining
// rows still run.
std::vector<std::string> parse(const std::string& text) {
    auto doc = ParseDocument(text);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
    std::vector<std::string> out;
    if (doc)
        for (const auto& e : doc->elements) out.push_back(show(e));
    return out;
}

// The text is a C string, so a row cannot hold a null byte; the binary test below builds its input
// with an explicit length instead.
struct Case {
    const char* rule;
    const char* text;
    std::vector<std::string> want;
};

TEST(Document, SyntaxRules) {
    // Lines kept in one element are joined with \n, and a new string in the list means a new
    // element. Dropping a note leaves the spaces on both its sides, hence the double space after
    // "She smiles." Blank lines inside a boneyard split nothing, so "Kept." and "Also kept." form
    // one action. A line of two spaces within a speech comes out empty but holds the speech
    // together.
    const std::vector<Case> cases = {
        {"scene headings", "INT. KITCHEN - NIGHT\n\nShe waits.\n\next. yard - day\n\nINT./EXT. CAR - MOVING\n\nI/E TRAIN\n",
         {"scene-heading|INT. KITCHEN - NIGHT", "action|She waits.", "scene-heading|ext. yard - day",
          "scene-heading|INT./EXT. CAR - MOVING", "scene-heading|I/E TRAIN"}},
        {"heading needs a blank line before it", "He says\nINT. NOT A HEADING\n",
         {"action|He says\nINT. NOT A HEADING"}},
        {"INTO is no heading", "INTO THE NIGHT we go.\n", {"action|INTO THE NIGHT we go."}},
        {"forced heading and scene number", ".FLASHBACK - 1999\n\nEXT. PIER - DAWN #12A#\n",
         {"scene-heading|FLASHBACK - 1999", "scene-heading|EXT. PIER - DAWN|#12A"}},
        {"ellipsis is not a forced heading", "...and then nothing.\n", {"action|...and then nothing."}},
        {"character, extensions, parenthetical, dialogue",
         "MAREN (V.O.) (CONT'D)\n(quietly)\nThe lamp is out.\nIt will not turn.\n",
         {"character|MAREN|(V.O.)|(CONT'D)", "parenthetical|(quietly)|@MAREN", "dialogue|The lamp is out.\nIt will not turn.|@MAREN"}},
        {"lower-case extension", "TOBIAS (cont'd)\nGo home.\n", {"character|TOBIAS|(cont'd)", "dialogue|Go home.|@TOBIAS"}},
        {"forced cue keeps mixed case", "@McCLANE\nYippee.\n", {"character|McCLANE", "dialogue|Yippee.|@McCLANE"}},
        {"capitals without dialogue are action", "BANG!\n\nThe door flies open.\n",
         {"action|BANG!", "action|The door flies open."}},
        {"a cue needs a letter", "23\nnot a cue\n", {"action|23\nnot a cue"}},
        {"dual dialogue", "BRICK\nScrew retirement.\n\nSTEEL ^\nScrew retirement.\n",
         {"character|BRICK", "dialogue|Screw retirement.|@BRICK", "character|STEEL|^", "dialogue|Screw retirement.|@STEEL"}},
        {"two spaces keep dialogue going", "DEAN\nOne.\n  \nTwo.\n", {"character|DEAN", "dialogue|One.\n\nTwo.|@DEAN"}},
        {"lyrics", "~Willow, weep for me\n~Willow, weep\n", {"lyrics|Willow, weep for me\nWillow, weep"}},
        {"transition", "She leaves.\n\nCUT TO:\n\nEXT. ROAD - DAY\n",
         {"action|She leaves.", "transition|CUT TO:", "scene-heading|EXT. ROAD - DAY"}},
        {"a transition is written in capitals", "\nSmash cut to:\n\n", {"action|Smash cut to:"}},
        {"fade out and its kin are transitions", "The end.\n\nFADE OUT.\n\nFADE TO BLACK.\n\nSMASH CUT OUT.\n",
         {"action|The end.", "transition|FADE OUT.", "transition|FADE TO BLACK.", "transition|SMASH CUT OUT."}},
        {"out. inside dialogue or beside other lines is no transition", "She leaves.\nFADE OUT.\n\nMAREN\nGET OUT.\n",
         {"action|She leaves.\nFADE OUT.", "character|MAREN", "dialogue|GET OUT.|@MAREN"}},
        {"forced transition", "> Burn to white.\n", {"transition|Burn to white."}},
        {"centered text", ">THE END<\n", {"centered|THE END"}},
        {"forced action", "!SCANNING THE HORIZON\nfor ships.\n", {"action|SCANNING THE HORIZON\nfor ships."}},
        {"notes are dropped", "She smiles. [[Too soft?]] Then leaves.\n\n[[A whole-line note\nover two lines]]\n\nDone.\n",
         {"action|She smiles.  Then leaves.", "action|Done."}},
        {"boneyard is dropped", "Kept.\n/* gone\n\nINT. CUT SCENE - DAY\n*/\nAlso kept.\n", {"action|Kept.\nAlso kept."}},
        {"sections and synopses", "# Act One\n\n## The storm\n\n= Maren finds the lamp jammed.\n",
         {"section|Act One|depth=1", "section|The storm|depth=2", "synopsis|Maren finds the lamp jammed."}},
        {"page break", "Before.\n\n===\n\nAfter.\n", {"action|Before.", "page-break|", "action|After."}},
        {"emphasis markers", "*soft* **loud** ***both*** _under_ snake_case_name 2*3 \\*literal\\*\n",
         {"action|soft loud both under snake_case_name 2*3 *literal*"}},
        {"windows line ends", "INT. ROOM - DAY\r\n\r\nDust.\r\n", {"scene-heading|INT. ROOM - DAY", "action|Dust."}},
    };
    // Comparing whole lists checks the number and order of the elements as well as their content,
    // and the rule names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.rule;
}

TEST(Document, TitlePage) {
    // The indented lines continue Contact, and the blank line ends the title page. FADE IN: after
    // it is therefore script, although it has the shape of a key with a colon.
    auto doc = ParseDocument("Title: **The Last Lamp**\nCredit: written by\nAuthor: A. Writer\nContact:\n    1 Pier Road\n    Harbourtown\n\nFADE IN:\n\nINT. ROOM - DAY\n");
    ASSERT_TRUE(doc);
    // Six lines make four entries, because the two indented ones belong to Contact.
    ASSERT_EQ(doc->titlePage.size(), 4u);
    // The key is found whatever its case, and the emphasis markers are gone from the value.
    EXPECT_EQ(doc->titleValue("TITLE"), "The Last Lamp");
    // Continuation lines lose their indent and are joined with \n; the empty rest of the
    // "Contact:" line adds no blank first line.
    EXPECT_EQ(doc->titleValue("contact"), "1 Pier Road\nHarbourtown");
    ASSERT_EQ(doc->elements.size(), 2u);
    EXPECT_EQ(doc->elements[0].text, "FADE IN:");
    // A script that opens with "FADE IN:" has no title page.
    auto plain = ParseDocument("FADE IN:\n\nINT. ROOM - DAY\n");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->titlePage.empty());
    // Both lines must come back as elements, so the opening line is neither read as a key nor
    // lost.
    EXPECT_EQ(plain->elements.size(), 2u);
}

TEST(Document, NotesAreCollected) {
    // An opening [[ without its close is no note and stays in the action text.
    auto doc = ParseDocument("Kept. [[first]]\n\n[[second\nline]]\n\nUnclosed [[ stays.\n");
    ASSERT_TRUE(doc);
    std::vector<std::string> notes;
    for (const auto& n : doc->notes)
        notes.push_back(n.text + "@" + std::to_string(n.line) + ":" + std::to_string(n.column) + "-" +
                        std::to_string(n.endLine) + ":" + std::to_string(n.endColumn));
    EXPECT_EQ(notes, (std::vector<std::string>{"first@1:7-1:16", "second\nline@3:1-4:7"}));
    // The paragraph that is nothing but a note leaves no element behind.
    ASSERT_EQ(doc->elements.size(), 2u);
    EXPECT_EQ(doc->elements[1].text, "Unclosed [[ stays.");
}

TEST(Document, RejectsBinaryAndInvalidUtf8) {
    // The length must be given, or the string would stop at the null byte. The heading takes
    // offsets 0 to 11 and the newline 12, so the null is at 13 and is reported ahead of the 0x01
    // after it.
    auto bin = ParseDocument(std::string("INT. A - DAY\n\0\x01", 15));
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error().message(), "input is binary, not a screenplay (control byte 0x00 at offset 13)");
    // 0xC3 opens a two-byte sequence, but a space follows where a continuation byte is due. The
    // offset is that of the opening byte: eight characters, 0 to 7, come before it.
    auto bad = ParseDocument("INT. CAF\xC3 - DAY\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "input is not UTF-8 text (invalid byte sequence at offset 8)");
    // Over-long encodings and surrogates are not UTF-8 either.
    EXPECT_FALSE(ParseDocument("\xC0\xAF"));
    // These three bytes would decode to U+D800, the first surrogate.
    EXPECT_FALSE(ParseDocument("\xED\xA0\x80"));
    // A leading byte order mark is accepted, and 0xC3 passes here because 0xA9 completes it.
    EXPECT_TRUE(ParseDocument("\xEF\xBB\xBFINT. CAF\xC3\xA9 - DAY\n"));
}

}  // namespace
}  // namespace fountain
