// parser parse keeps the project's copy of the screenplay in step with the script.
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

}  // namespace
