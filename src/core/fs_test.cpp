#include "core/fs.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_file.h"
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

// A replaced record keeps the permission bits its owner gave it.
TEST(Files, AtomicReplaceKeepsTheMode) {
    testsupport::TempDir dir;
    const std::string f = dir / "info.json";
    for (mode_t mode : {0600u, 0640u, 0664u}) {
        SCOPED_TRACE(mode);
        testsupport::writeFile(f, "{}");
        ASSERT_EQ(::chmod(f.c_str(), mode), 0);
        ASSERT_TRUE(core::writeFileAtomic(f, "{\"a\":1}"));
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(testsupport::readFile(f), "{\"a\":1}");
    }
}

// A sweep of a directory takes every temporary no writer holds, of any record,
// and leaves live writers' temporaries and other files alone.
TEST(Files, SweepRemovesOnlyAbandonedTemporaries) {
    testsupport::TempDir dir;
    for (const char* name : {"graph-cache.json.tmp-0badf00d", "feedback-state.json.tmp-12345678"})
        testsupport::writeFile(dir / name, "left by a killed writer");
    for (const char* name : {"notes.tmp-draft", "signals.jsonl", ".tmp-0badf00d"}) testsupport::writeFile(dir / name, "x");
    auto live = core::AtomicFile::create(dir / "graph-cache.json");
    ASSERT_TRUE(live);
    core::removeStaleTemporaries(dir.path());
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], ".tmp-0badf00d");
    EXPECT_TRUE(names[1].starts_with("graph-cache.json.tmp-") && names[1] != "graph-cache.json.tmp-0badf00d");
    EXPECT_EQ(names[2], "notes.tmp-draft");
    EXPECT_EQ(names[3], "signals.jsonl");
}

// Whole-file reads stop at the limit of their kind of file before reading,
// however the file got that large (a sparse file costs no disk).
TEST(Files, ReadsAreLimitedBySize) {
    testsupport::TempDir dir;
    const std::string sparse = dir / "story.json";
    testsupport::writeFile(sparse, "{}");
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{6} << 30), 0);
    auto big = core::readFile(sparse);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "read " + sparse + ": file exceeds the 512 MiB limit (6442450944 bytes)");
    EXPECT_TRUE(big.error().is(core::kTooLarge));
    auto padded = core::json::PaddedFile::open(sparse);
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error().message(), big.error().message());

    const std::string info = dir / "info.json";
    testsupport::writeFile(info, std::string(core::kSettingsFileLimit, ' '));
    EXPECT_TRUE(core::readFile(info, core::kSettingsFileLimit));
    testsupport::writeFile(info, std::string(core::kSettingsFileLimit + 1, ' '));
    auto over = core::readFile(info, core::kSettingsFileLimit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "read " + info + ": file exceeds the 1 MiB limit (1048577 bytes)");
    // A file whose size says nothing (or that grows while read) stops at the limit too.
    auto grown = core::readFile("/proc/self/maps", 100);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), "read /proc/self/maps: file exceeds the 100 bytes limit");
}

}  // namespace
