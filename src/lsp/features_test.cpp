/*
 * Runs the editor features on one small script and compares their JSON with expected text and
 * ranges. The script mixes nested sections, repeated characters and headings holding an accent and
 * an emoji, so byte, character and UTF-16 counts differ and a mix-up shows in the columns. Helpers
 * flatten ranges and outlines into strings, which keeps the expectations short and failures
 * readable. Each test analyses its texts afresh, so the tests share nothing but the constant
 * script, whose line numbers the expectations depend on.
 */
#include "lsp/features.h"

#include <gtest/gtest.h>

#include "lsp/rpc.h"
#include "lsp/script.h"

namespace lsp {
namespace {

using core::Value;

// Lines (zero-based): 3 "# ACT ONE", 5 "## Arrival", 7 the first heading
// (20 UTF-16 units, 23 bytes), 11/14/17 cues, 20 and 26 the other headings.
const std::string kScript =
    "Title: The Lamp\n"
    "Author: Test\n"
    "\n"
    "# ACT ONE\n"
    "\n"
    "## Arrival\n"
    "\n"
    "INT. CAFÉ 😀 - NIGHT\n"
    "\n"
    "Rain on the glass.\n"
    "\n"
    "MAREN HOLT\n"
    "We should go.\n"
    "\n"
    "TOM (V.O.)\n"
    "Not yet.\n"
    "\n"
    "MAREN\n"
    "Why?\n"
    "\n"
    "EXT. HARBOUR - DAWN\n"
    "\n"
    "Gulls.\n"
    "\n"
    "# ACT TWO\n"
    "\n"
    "INT. CAFÉ 😀 - DAY\n"
    "\n"
    "TOM\n"
    "Coffee.\n";

// The Script holds on to its text, which DocumentSymbols reads again, so the text is passed as a
// shared pointer rather than a reference to the argument.
std::shared_ptr<const Script> analysed(const std::string& text) {
    return AnalyseScript(std::make_shared<const Text>(text), 1);
}

// A value that is no range gives "?", so the comparison fails with a readable message instead of
// reading through an empty result.
std::string span(const Value& range) {
    auto r = rangeOf(range);
    return r ? std::to_string(r->start.line) + ":" + std::to_string(r->start.character) + "-" +
                   std::to_string(r->end.line) + ":" + std::to_string(r->end.character)
             : "?";
}

// The outline as one line: name [range] (selection) {children}.
std::string outline(const Value& symbols) {
    std::string out;
    for (const auto& s : *symbols.asList()) {
        const core::Map& m = *s.asMap();
        if (!out.empty()) out += ", ";
        out += *m.at("name").asString() + " [" + span(m.at("range")) + "] (" + span(m.at("selectionRange")) + ")";
        // Children are written by the same function, so nesting of any depth shows as nested
        // braces; a symbol without children has no such key and gets no braces.
        if (auto it = m.find("children"); it != m.end()) out += " {" + outline(it->second) + "}";
    }
    return out;
}

TEST(EditorFeatures, OutlineNestsScenesInTheirSections) {
    auto s = analysed(kScript);
    EXPECT_EQ(outline(DocumentSymbols(*s)),
              "ACT ONE [3:0-22:6] (3:0-3:9) {"
              "Arrival [5:0-22:6] (5:0-5:10) {"
              "INT. CAFÉ 😀 - NIGHT [7:0-18:4] (7:0-7:20), "
              "EXT. HARBOUR - DAWN [20:0-22:6] (20:0-20:19)}}, "
              "ACT TWO [24:0-29:7] (24:0-24:9) {INT. CAFÉ 😀 - DAY [26:0-29:7] (26:0-26:18)}");
    // A script without sections is a flat list of scenes.
    EXPECT_EQ(outline(DocumentSymbols(*analysed("INT. A - DAY\n\nHi.\n\nEXT. B - NIGHT\n"))),
              "INT. A - DAY [0:0-2:3] (0:0-0:12), EXT. B - NIGHT [4:0-4:14] (4:0-4:14)");
}

TEST(EditorFeatures, DiagnosticsFollowWhatTheLogSaysOfEachFinding) {
    auto s = analysed(kScript);
    // The test takes the first finding below, so an empty list has to stop it here.
    ASSERT_FALSE(s->findings.empty());
    EXPECT_TRUE(s->findings.front().signal.signalId.starts_with("f-"));
    // Every finding sits on its scene's heading, in UTF-16 columns.
    for (const auto& f : s->findings) {
        ASSERT_EQ(f.signal.scope.kind, "scene");
        const SceneSpot* spot = nullptr;
        for (const auto& sp : s->scenes)
            if (sp.id == f.signal.scope.targets.front()) spot = &sp;
        ASSERT_TRUE(spot);
        EXPECT_EQ(f.range, spot->heading) << f.signal.message;
    }
    const Finding& first = s->findings.front();
    // A missing record stands for a finding the log does not know. Severity and suffix are not
    // looked at when the finding is not shown. The two unchanged cases expect 2 or 3, so they need
    // a first finding that is not "high".
    struct Case {
        std::optional<LoggedState> logged;
        bool shown;
        int severity;
        std::string suffix;
    } cases[] = {
        {std::nullopt, true, first.signal.severity == "medium" ? 2 : 3, ""},
        {LoggedState{"01SIG", "detected", ""}, true, first.signal.severity == "medium" ? 2 : 3, ""},
        {LoggedState{"01SIG", "acknowledged", ""}, true, 4, " (acknowledged)"},
        {LoggedState{"01SIG", "deferred", "until: Friday"}, true, 4, " (deferred: until: Friday)"},
        {LoggedState{"01SIG", "resolved", ""}, false, 0, ""},
        {LoggedState{"01SIG", "ignored", ""}, false, 0, ""},
        {LoggedState{"01SIG", "archived", ""}, false, 0, ""},
    };
    for (const auto& c : cases) {
        // Answers for the first finding's hash alone; the others get null and stay open, so any
        // change in the count comes from the case at hand. The pointer leads into the cases array,
        // which outlives the call.
        const StateOf stateOf = [&](std::string_view hash) -> const LoggedState* {
            return hash == first.stateHash && c.logged ? &*c.logged : nullptr;
        };
        // The list is copied because Diagnostics returns a temporary, and the pointer kept in
        // "mine" must stay valid after this statement.
        const core::List diags = *Diagnostics(*s, stateOf).asList();
        const core::Map* mine = nullptr;
        for (const auto& d : diags)
            if (core::StringAt(*d.asMap()->at("data").asMap(), "stateHash") == first.stateHash) mine = d.asMap();
        const std::string state = c.logged ? c.logged->state : "none";
        // A closed state removes exactly one diagnostic.
        EXPECT_EQ(diags.size(), s->findings.size() - (c.shown ? 0 : 1)) << state;
        if (!c.shown) {
            EXPECT_FALSE(mine) << state;
            continue;
        }
        ASSERT_TRUE(mine) << state;
        EXPECT_EQ(*mine->at("severity").asInt(), c.severity) << state;
        EXPECT_EQ(*mine->at("message").asString(), first.signal.message + c.suffix) << state;
        EXPECT_EQ(*mine->at("code").asString(), first.signal.domain);
        EXPECT_EQ(*mine->at("source").asString(), "zarno");
        // With a record the log's signal id is expected, without one the finding's own.
        EXPECT_EQ(core::StringAt(*mine->at("data").asMap(), "signalId"), c.logged ? "01SIG" : first.signal.signalId);
    }
}

TEST(EditorFeatures, TextsThatAreNoScreenplay) {
    // The length is given because the data ends in zero bytes, which would otherwise cut the
    // string short. The literal is split after "\x7f" since "E" is a hex digit and would be read
    // as part of the escape.
    const std::string binary("\x7f" "ELF\x02\x01\x00\x00", 8);
    auto bin = analysed(binary);
    EXPECT_TRUE(bin->binary);
    const core::List diags = *Diagnostics(*bin, {}).asList();
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_NE(core::StringAt(*diags[0].asMap(), "message").find("not a screenplay"), std::string::npos);
    // A new script without a heading yet: no story, no complaint.
    auto fresh = analysed("Title: Draft\n\nSomething happens.\n");
    // The problem is set here too, yet no diagnostic follows, because Diagnostics looks at the
    // binary flag and not at the problem text.
    EXPECT_FALSE(fresh->problem.empty());
    EXPECT_FALSE(fresh->binary);
    EXPECT_TRUE(Diagnostics(*fresh, {}).asList()->empty());
    EXPECT_TRUE(DocumentSymbols(*fresh).asList()->empty());
}

TEST(EditorFeatures, HoverShowsTheFiguresOfAHeadingOrACue) {
    auto s = analysed(kScript);
    struct Case {
        Position at;
        std::vector<std::string> holds;  // empty: no hover
        std::string range;
    } cases[] = {
        {{7, 3},
         {"**Scene 1: INT. CAFÉ 😀 - NIGHT**", "- Words: ", "- Speaking characters: Maren Holt, Tom",
          "- Estimated length: ", "No open findings."},
         "7:0-7:20"},
        {{20, 0}, {"**Scene 2: EXT. HARBOUR - DAWN**", "**Open findings**", "- low · pacing: Scene 'EXT. HARBOUR - DAWN' is very short"},
         "20:0-20:19"},
        {{17, 1}, {"**Maren Holt**", "- Dialogue lines: 2 (", "- Scenes: 1"}, "17:0-17:5"},
        {{14, 4}, {"**Tom**", "- Scenes: 2"}, "14:0-14:10"},
        {{9, 2}, {}, ""},
        {{40, 0}, {}, ""},
    };
    for (const auto& c : cases) {
        // Without a StateOf callback all findings count as open, so the second scene lists its
        // own.
        const Value h = Hover(*s, c.at, {});
        const std::string where = std::to_string(c.at.line);
        if (c.holds.empty()) {
            EXPECT_TRUE(h.isNull()) << where;
            continue;
        }
        ASSERT_TRUE(h.asMap()) << where;
        const std::string md = core::StringAt(*h.asMap()->at("contents").asMap(), "value");
        for (const auto& part : c.holds) EXPECT_NE(md.find(part), std::string::npos) << where << ": " << part << "\n" << md;
        EXPECT_EQ(span(h.asMap()->at("range")), c.range) << where;
    }
}

TEST(EditorFeatures, CompletesCuesLocationsAndTimesOfDay) {
    // The names come from the intact script, while each case completes in a copy with one line
    // changed, as when the editor is ahead of the last analysis.
    auto names = analysed(kScript);
    struct Case {
        const char* name;
        std::string line;  // replaces line 28 ("TOM", after a blank line)
        std::vector<std::string> labels;
        std::string range;  // of the first item's edit
    } cases[] = {
        {"a cue", "MA", {"MAREN HOLT"}, "28:0-28:2"},
        {"a forced cue", "@T", {"TOM"}, "28:1-28:2"},
        {"an empty line after a blank one", "", {"MAREN HOLT", "TOM"}, "28:0-28:0"},
        {"a location", "INT. CA", {"CAFÉ 😀"}, "28:5-28:7"},
        {"every location", "EXT. ", {"CAFÉ 😀", "HARBOUR"}, "28:5-28:5"},
        {"a time of day after an emoji", "INT. CAFÉ 😀 - D", {"DAWN", "DAY", "DUSK"}, "28:15-28:16"},
        {"action", "Ma", {}, ""},
    };
    for (const auto& c : cases) {
        std::string text = kScript;
        // The search takes in the next line because "TOM" alone would first match the cue "TOM
        // (V.O.)". The 3 replaced bytes are the name itself, so the line break stays and the line
        // keeps its number.
        const std::size_t at = text.find("TOM\nCoffee");
        text.replace(at, 3, c.line);
        const Text current(text);
        // The cursor stands at the end of the typed line in UTF-16 units: 16 for "INT. CAFÉ 😀 -
        // D", although that is 19 bytes.
        const Value r = Completion(current, {28, utf16Length(c.line)}, *names);
        std::vector<std::string> labels;
        for (const auto& item : *r.asMap()->at("items").asList()) labels.push_back(core::StringAt(*item.asMap(), "label"));
        // The order is compared too: the café, with two scenes, must come before the harbour with
        // one.
        EXPECT_EQ(labels, c.labels) << c.name;
        if (!labels.empty()) {
            const Value& edit = r.asMap()->at("items").asList()->front().asMap()->at("textEdit");
            EXPECT_EQ(span(edit.asMap()->at("range")), c.range) << c.name;
        }
    }
}

}  // namespace
}  // namespace lsp
