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

}  // namespace
