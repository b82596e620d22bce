#include "core/fs.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

TEST(Files, AtomicWriteAppendAndModes) {
    testsupport::TempDir dir;
    const std::string sub = dir / "a/b";
    ASSERT_TRUE(core::makeDirs(sub));
    const std::string f = sub + "/x.json";
    ASSERT_TRUE(core::writeFileAtomic(f, "one"));
    ASSERT_TRUE(core::writeFileAtomic(f, "two"));
    EXPECT_EQ(*core::readFile(f), "two");
    ASSERT_TRUE(core::appendFile(sub + "/log.jsonl", "{}\n"));
    ASSERT_TRUE(core::appendFile(sub + "/log.jsonl", "[]\n"));
    EXPECT_EQ(*core::readFile(sub + "/log.jsonl"), "{}\n[]\n");
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // No temporary files are left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(sub)) ++entries;
    EXPECT_EQ(entries, 2);
    auto missing = core::readFile(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is("not_found"));
}

TEST(LineReader, SplitsLinesAndEnforcesLimit) {
    testsupport::TempDir dir;
    std::string big(70000, 'x');
    testsupport::writeFile(dir / "f", "a\n\nb\r\nlast");
    auto r = core::LineReader::open(dir / "f");
    ASSERT_TRUE(r);
    std::vector<std::string> lines;
    std::string_view line;
    while (r->next(line)) lines.emplace_back(line);
    EXPECT_FALSE(r->error());
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\r", "last"}));

    testsupport::writeFile(dir / "g", "ok\n" + big + "\nafter\n");
    auto g = core::LineReader::open(dir / "g");
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->next(line));
    EXPECT_FALSE(g->next(line));
    ASSERT_TRUE(g->error());
    EXPECT_EQ(g->error()->message(), "bufio.Scanner: token too long");

    // Many lines across buffer boundaries.
    std::string many;
    for (int i = 0; i < 50000; ++i) many += std::to_string(i) + "\n";
    testsupport::writeFile(dir / "h", many);
    auto h = core::LineReader::open(dir / "h");
    int n = 0;
    while (h->next(line)) ASSERT_EQ(line, std::to_string(n++));
    EXPECT_EQ(n, 50000);

    auto d = core::LineReader::open(dir.path());
    ASSERT_TRUE(d);  // opening a directory succeeds; reading it fails
    EXPECT_FALSE(d->next(line));
    ASSERT_TRUE(d->error());
    EXPECT_EQ(d->error()->message(), "read: is a directory");
}

}  // namespace
