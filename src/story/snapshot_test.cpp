/*
 * Runs snapshot creation, listing and lookup against real files in a temporary directory, covering
 * one log with mixed records and the failures of the parsing and saving steps.
 */
#include "story/snapshot.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace story {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

TEST(Snapshot, CreateAppendsANamedStateAndListsOldestFirst) {
    TempDir dir;
    const std::string storyPath = dir / "story.json", log = dir / ".zarno/story-state.jsonl";
    writeFile(storyPath, R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T","scenes":[{"id":"s1"}]}})");
    // A record the analysis wrote without an id comes first.
    ASSERT_TRUE(SaveStoryStateSnapshot(log, "h0", "", ""));

    auto a = CreateSnapshot(storyPath, log, "first");
    ASSERT_TRUE(a) << a.error().message();
    auto b = CreateSnapshot(storyPath, log, "");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->snapshotId.size(), 26u);
    EXPECT_NE(a->snapshotId, b->snapshotId);
    // The story file did not change between the two calls, so the hashes agree while each call
    // draws a fresh id.
    EXPECT_EQ(a->stateHash, b->stateHash);

    auto all = ListSnapshots(log);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 3u);
    // Index 1, because the record without an id was appended first and holds index 0.
    EXPECT_EQ((*all)[1].note, "first");
    EXPECT_EQ(ListSnapshots(log, 1)->size(), 1u);
    // A negative limit means no limit, just like the default 0.
    EXPECT_EQ(ListSnapshots(log, -1)->size(), 3u);

    ASSERT_NE(FindSnapshot(*all, b->snapshotId), nullptr);
    EXPECT_EQ(FindSnapshot(*all, b->snapshotId)->stateHash, b->stateHash);
    EXPECT_EQ(FindSnapshot(*all, ""), nullptr);  // the id-less record is never found
    EXPECT_EQ(FindSnapshot(*all, "nope"), nullptr);
}

TEST(Snapshot, CreateTellsItsFailuresApart) {
    TempDir dir;
    const std::string storyPath = dir / "story.json";
    // The story is missing, so creation fails at parsing and never gets to the log.
    auto missing = CreateSnapshot(dir / "absent.json", dir / "log.jsonl", "");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kSnapshotStoryUnreadable)) << missing.error().message();

    // A valid story gets past parsing and hashing, which leaves the append as the step that fails.
    writeFile(storyPath, R"({"schemaVersion":"1.0.0","story":{"id":"st"}})");
    auto unwritable = CreateSnapshot(storyPath, dir.path(), "");  // the log path is a directory
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().is(kSnapshotSaveFailed)) << unwritable.error().message();
    EXPECT_TRUE(unwritable.error().message().starts_with("failed to ")) << unwritable.error().message();
}

}  // namespace
}  // namespace story
