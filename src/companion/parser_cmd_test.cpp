// parser parse keeps the project's copy of the screenplay in step with the
// script; parser query's text answer shows terminal controls as escapes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_support.h"

namespace {

using testsupport::TempDir;

int parse(const std::string& input, const std::string& proj) {
    return testsupport::run({std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools", "parser", "parse", "--json", input, proj}, "", {})
        .exitCode;
}

ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ParserParse, ScreenplayCopyFollowsTheScript) {
    TempDir d;
    const std::string proj = d / "p";
    const std::string a = "INT. BARN - DAY\n\nHay.\n";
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
    testsupport::writeFile(d / "p/story/story.json",
                           R"({"schemaVersion":"1.0.0","story":{"id":"t","scenes":[{"id":"s1","index":1,)"
                           R"("slugline":"INT. \u001b]52;c;ZXZpbA==\u0007LAB \u009b2J"}]}})");
    const std::string tools = std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools";
    auto text = testsupport::run({tools, "parser", "query", "--format", "text", "--type", "scenes", d / "p"}, "", {});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "1\ts1\tINT. \\x1b]52;c;ZXZpbA==\\x07LAB \\u009b2J\n");
    auto json = testsupport::run({tools, "parser", "query", "--format", "json", "--type", "scenes", d / "p"}, "", {});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("INT. \\u001b]52;c;ZXZpbA==\\u0007LAB \xc2\x9b" "2J"), std::string::npos) << json.out;
}

}  // namespace
