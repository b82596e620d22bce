// parser parse keeps the project's copy of the screenplay in step with the
// script and writes the source map; parser query's text answer shows terminal
// controls as escapes; cast alias merges a cue on the next parse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "support/test_support.h"

namespace {

using testsupport::TempDir;

// Runs the built program itself, so the tests cover the option parsing too. Only the exit code
// comes back; tests that need the output call run directly.
int parse(const std::string& input, const std::string& proj) {
    return testsupport::run({std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools", "parser", "parse", "--json", input, proj}, "", {})
        .exitCode;
}

// A file replaced by renaming a temporary one over it gets another inode, so an equal number shows
// that the copy was not rewritten. 0 stands for a file that cannot be examined.
ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ParserParse, ScreenplayCopyFollowsTheScript) {
    TempDir d;
    const std::string proj = d / "p";
    const std::string a = "INT. BARN - DAY\n\nHay.\n";
    // With equal lengths the size check cannot tell the scripts apart, so the comparison of the
    // bytes has to notice the change.
    const std::string b = "INT. BARN - DAY\n\nRye.\n";  // same length, other text
    testsupport::writeFile(d / "a.fountain", a);
    testsupport::writeFile(d / "b.fountain", b);

    ASSERT_EQ(parse(d / "a.fountain", proj), 0);
    EXPECT_EQ(testsupport::readFile(proj + "/text.fountain"), a);
    // An unchanged script leaves the copy alone.
    const ino_t first = inode(proj + "/text.fountain");
    ASSERT_EQ(parse(d / "a.fountain", proj), 0);
    EXPECT_EQ(inode(proj + "/text.fountain"), first);
    // A changed one replaces it, story and copy alike.
    ASSERT_EQ(parse(d / "b.fountain", proj), 0);
    EXPECT_EQ(testsupport::readFile(proj + "/text.fountain"), b);
    EXPECT_NE(testsupport::readFile(proj + "/story/story.json").find("Rye."), std::string::npos);
    // The project's own copy as input is read and kept as it is.
    ASSERT_EQ(parse(proj + "/text.fountain", proj), 0);
    EXPECT_EQ(testsupport::readFile(proj + "/text.fountain"), b);
}

TEST(ParserQuery, TextAnswerShowsTerminalControlsAsEscapes) {
    TempDir d;
    // A hand-written story is enough, with no source map beside it, because a query for scenes
    // does not read one. The JSON escapes in it become real control characters once the story is
    // parsed.
    testsupport::writeFile(d / "p/story/story.json",
                           R"({"schemaVersion":"1.0.0","story":{"id":"t","scenes":[{"id":"s1","index":1,)"
                           R"("slugline":"INT. \u001b]52;c;ZXZpbA==\u0007LAB \u009b2J"}]}})");
    const std::string tools = std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools";
    auto text = testsupport::run({tools, "parser", "query", "--format", "text", "--type", "scenes", d / "p"}, "", {});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "1\ts1\tINT. \\x1b]52;c;ZXZpbA==\\x07LAB \\u009b2J\n");
    auto json = testsupport::run({tools, "parser", "query", "--format", "json", "--type", "scenes", d / "p"}, "", {});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // JSON escapes the controls below 0x20 in its own way and keeps U+009B as its two UTF-8 bytes.
    // The literal is split after \x9b because the compiler would otherwise read the following 2 as
    // another hex digit.
    EXPECT_NE(json.out.find("INT. \\u001b]52;c;ZXZpbA==\\u0007LAB \xc2\x9b" "2J"), std::string::npos) << json.out;
}

std::string tools() { return std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools"; }

// The source map names the writer's script, is the same for the same script,
// and a re-parse after an edit keeps the ids of what is still there.
TEST(ParserParse, SourceMapAndIdsAcrossAnEdit) {
    TempDir d;
    const std::string proj = d / "p";
    const std::string script = "INT. BARN - DAY\n\nHay.\n\nANN LEE\nHello.\n\nINT. LOFT - NIGHT\n\nDust.\n\nANN\nBye.\n";
    testsupport::writeFile(d / "s.fountain", script);
    // The script is named relative to the directory the program is run in, so the map has to turn
    // the name into a full path for the check below to hold.
    ASSERT_EQ(testsupport::run({tools(), "parser", "parse", "s.fountain", proj}, d.path()).exitCode, 0);
    const std::string first = testsupport::readFile(proj + "/story/source.json");
    const auto map = nlohmann::json::parse(first);
    EXPECT_EQ(map["script"], d / "s.fountain");
    EXPECT_EQ(map["copy"], "text.fountain");
    EXPECT_EQ(map["scriptSha256"].get<std::string>().size(), 64u);
    // ANN LEE is the only character the short cue ANN can mean, so the cue is taken as hers
    // without a declared alias.
    EXPECT_EQ(map["aliases"]["ANN"], "char-ann-lee");
    const auto story = nlohmann::json::parse(testsupport::readFile(proj + "/story/story.json"));
    ASSERT_EQ(parse(d / "s.fountain", proj), 0);
    // The second parse takes the re-parse path and is given the full path of the script, and the
    // map must still match byte for byte.
    EXPECT_EQ(testsupport::readFile(proj + "/story/source.json"), first);

    // The loft becomes an attic; a scene goes in at the top.
    std::string edited = "INT. YARD - DAY\n\nMud.\n\n" + script;
    // 12 is the length of "LOFT - NIGHT"; the "INT. " before it stays, so only the rest of the
    // heading changes.
    edited.replace(edited.find("LOFT - NIGHT"), 12, "ATTIC - NIGHT");
    testsupport::writeFile(d / "s.fountain", edited);
    ASSERT_EQ(parse(d / "s.fountain", proj), 0);
    const auto after = nlohmann::json::parse(testsupport::readFile(proj + "/story/story.json"));
    const auto& was = story["story"]["scenes"];
    const auto& now = after["story"]["scenes"];
    ASSERT_EQ(now.size(), 3u);
    // The new scene at the top moves the old ones down by one, so now[1] is compared with was[0].
    // Ids that followed the position would fail here.
    EXPECT_EQ(now[1]["id"], was[0]["id"]);
    EXPECT_EQ(now[2]["id"], was[1]["id"]);
    // The elements are compared whole, ids included. The scene is recognised although its heading
    // changed.
    EXPECT_EQ(now[2]["elements"], was[1]["elements"]);
    EXPECT_EQ(now[2]["slugline"], "INT. ATTIC - NIGHT");
}

// ANN fits both ANN LEE and ANN BELL, so the first parse must keep the cue apart and name both.
// After the alias is declared, the same script parses without a warning and the cue belongs to ANN
// BELL.
TEST(ParserParse, TiesAreReportedAndAliasesDeclared) {
    TempDir d;
    const std::string proj = d / "p";
    testsupport::writeFile(d / "s.fountain",
                           "INT. BARN - DAY\n\nANN LEE\nOne.\n\nANN BELL\nTwo.\n\nANN\nThree.\n");
    auto first = testsupport::run({tools(), "parser", "parse", "--json", d / "s.fountain", proj});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.err.find("cue ANN could be ANN LEE or ANN BELL"), std::string::npos) << first.err;
    EXPECT_EQ(nlohmann::json::parse(first.out)["ties"][0]["names"], nlohmann::json::parse(R"(["ANN LEE","ANN BELL"])"));

    // The cue and the name are given in mixed case and still find ANN and ANN BELL. Declaring the
    // alias does not change the story; only the next parse applies it.
    auto alias = testsupport::run({tools(), "cast", "alias", proj, "Ann", "Ann Bell"});
    ASSERT_EQ(alias.exitCode, 0) << alias.err;
    EXPECT_EQ(alias.out, "ANN speaks as char-ann-bell (" + proj + "/story/aliases.json); parse the script again to apply it\n");
    EXPECT_EQ(testsupport::run({tools(), "cast", "alias", proj, "ann", "nobody"}).exitCode, 2);
    auto again = testsupport::run({tools(), "parser", "parse", d / "s.fountain", proj});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err.find("could be"), std::string::npos) << again.err;
    const auto story = nlohmann::json::parse(testsupport::readFile(proj + "/story/story.json"));
    // The elements are the three speeches in order, so index 2 is "Three.", spoken under the bare
    // cue ANN.
    EXPECT_EQ(story["story"]["scenes"][0]["elements"][2]["characterId"], "char-ann-bell");
    // Two characters remain, which shows that ANN no longer counts as a third.
    EXPECT_EQ(story["story"]["characters"].size(), 2u);
    const auto map = nlohmann::json::parse(testsupport::readFile(proj + "/story/source.json"));
    EXPECT_EQ(map["aliases"]["ANN"], "char-ann-bell");
}

// Elements show their cue with extensions and dual flag; fields keep their columns.
TEST(ParserQuery, ElementsShowCuesAndFieldsStayColumns) {
    TempDir d;
    const std::string proj = d / "p";
    // The script holds the characters that could break a row: a backslash in the action, a line
    // break in the first speech and a tab in the second.
    testsupport::writeFile(d / "s.fountain",
                           "INT. BARN - DAY\n\nA back\\slash.\n\nMAREN (V.O.)\nLa la\nla.\n\nHOLT ^\nTab\there.\n");
    ASSERT_EQ(parse(d / "s.fountain", proj), 0);
    auto text = testsupport::run({tools(), "parser", "query", "--format", "text", "--type", "elements", proj});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const auto sceneId = nlohmann::json::parse(testsupport::readFile(proj + "/story/story.json"))["story"]["scenes"][0]["id"]
                             .get<std::string>();
    // The columns are scene, type, character, cue and text. The action has neither character nor
    // cue, hence the three tabs before its text.
    EXPECT_EQ(text.out, sceneId + "\taction\t\t\tA back\\\\slash.\n" +  //
                            sceneId + "\tdialogue\tchar-maren\tMAREN (V.O.)\tLa la\\nla.\n" +  //
                            sceneId + "\tdialogue\tchar-holt\tHOLT ^\tTab\\there.\n");
    auto json = testsupport::run({tools(), "parser", "query", "--json", "--type", "dialogue", proj});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto rows = nlohmann::json::parse(json.out)["dialogue"];
    EXPECT_EQ(rows[0]["cue"], "MAREN (V.O.)");
    EXPECT_EQ(rows[0]["extensions"], nlohmann::json::parse(R"(["V.O."])"));
    EXPECT_EQ(rows[0]["line"], 6);
    EXPECT_EQ(rows[1]["dual"], true);
    // The flag is left out, not written as false, when the dialogue is not dual.
    EXPECT_FALSE(rows[0].contains("dual"));
}

// stats counts a forced page break of the script (kept in the source map):
// the scene after it starts a page of its own.
TEST(Stats, ForcedPageBreakOfTheScriptStartsAPage) {
    TempDir d;
    const std::string proj = d / "p";
    const std::string scenes = "INT. BARN - DAY\n\nHay.\n\nEXT. FIELD - NIGHT\n\nStars.\n";
    // Both scripts have the same two short scenes, which fit on one page together; only the ===
    // line between them makes the second page.
    const struct {
        std::string script;
        int pages;
    } cases[] = {
        {scenes, 1},
        {"INT. BARN - DAY\n\nHay.\n\n===\n\nEXT. FIELD - NIGHT\n\nStars.\n", 2},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(d / "s.fountain", c.script);
        // Both cases use the same project, so the second is a re-parse, and the break must be
        // found in the source map it writes.
        ASSERT_EQ(testsupport::run({tools(), "parser", "parse", d / "s.fountain", proj}).exitCode, 0);
        auto st = testsupport::run({tools(), "stats", "--format", "json", proj});
        ASSERT_EQ(st.exitCode, 0) << st.err;
        EXPECT_EQ(nlohmann::json::parse(st.out)["pageCount"], c.pages) << st.out;
    }
    // An unknown format must be refused as a usage error, not answered in the default one.
    EXPECT_EQ(testsupport::run({tools(), "stats", "--format", "yaml", proj}).exitCode, 2);
}

}  // namespace
