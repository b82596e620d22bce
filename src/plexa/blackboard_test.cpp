/*
 * Checks the blackboard's promises through its public interface: append order, cursor positions,
 * the isolation of readers from later appends, and the conversions of the typed reads. Most tests
 * compare key lists instead of whole entries, so a wrong order, a lost shadowed entry or an extra
 * one shows up directly. The last test runs a writer thread beside a polling reader, with
 * consecutive integers as values so that a gap or a repeat is detectable.
 */
#include "plexa/blackboard.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace plexa {
namespace {

// Duplicates and order are kept, so shadowed entries stay visible to the comparisons.
std::vector<std::string> keysOf(const std::vector<BlackboardEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.key);
    return out;
}

TEST(ScopedBlackboard, AppendStampsSourceAndOneTimestamp) {
    ScopedBlackboard bb;
    const BlackboardSource src{"wf", "node", 2};
    auto added = bb.Append({{"a", 1}, {"b", "x"}}, src);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].timestamp, added[1].timestamp);
    // The bound also checks the unit: a present-day count of seconds is about a thousand times
    // smaller and would fail.
    EXPECT_GT(added[0].timestamp, 1'600'000'000'000);
    EXPECT_EQ(added[1].source.workflowId, "wf");
    EXPECT_EQ(added[1].source.nodeId, "node");
    EXPECT_EQ(added[1].source.stackDepth, 2);
    EXPECT_EQ(keysOf(bb.Entries()), (std::vector<std::string>{"a", "b"}));
}

TEST(ScopedBlackboard, CursorAndEntriesFrom) {
    ScopedBlackboard bb;
    bb.Append({{"a", 1}, {"b", 2}, {"c", 3}}, {});
    EXPECT_EQ(bb.Cursor(), 3);
    // With three entries, -5 reads from the start, 2 yields only the entry at index 2, and 3 and
    // 10 yield nothing. The returned cursor is 3 in each case, so even an overshooting 10 comes
    // back to the real end.
    const std::vector<std::pair<Cursor, std::vector<std::string>>> cases = {
        {-5, {"a", "b", "c"}}, {0, {"a", "b", "c"}}, {2, {"c"}}, {3, {}}, {10, {}}};
    for (const auto& [c, keys] : cases) {
        auto [entries, next] = bb.EntriesFrom(c);
        EXPECT_EQ(keysOf(entries), keys) << "cursor " << c;
        EXPECT_EQ(next, 3) << "cursor " << c;
    }
}

TEST(ScopedBlackboard, ReaderIsASnapshotOverTheScopeChain) {
    auto parent = NewBlackboard();
    parent->Append({{"shared", "parent"}, {"p_only", 1}}, {});
    auto child = NewBlackboard();
    child->Append({{"shared", "first"}}, {});
    child->Append({{"shared", "second"}, {"c_only", true}}, {});

    // The reader is fixed here at three child entries and two parent entries. The two appends that
    // follow must come after it, since they prove that neither scope of the chain grows under a
    // reader.
    auto reader = child->Reader({parent->Snapshot()});
    child->Append({{"shared", "later"}, {"late", 1}}, {});
    parent->Append({{"p_late", 1}}, {});

    EXPECT_EQ(*reader->Get("shared")->asString(), "second") << "newest in innermost scope; later appends unseen";
    EXPECT_EQ(*reader->Get("p_only")->asInt(), 1);
    EXPECT_FALSE(reader->Get("late"));
    EXPECT_FALSE(reader->Has("p_late"));
    EXPECT_TRUE(reader->Has("p_only"));
    // Shadowing affects Get alone: both child entries for "shared" and the parent's are listed,
    // child scope first.
    EXPECT_EQ(keysOf(reader->Entries()), (std::vector<std::string>{"shared", "shared", "c_only", "shared", "p_only"}));
    EXPECT_EQ(keysOf(reader->Local()), (std::vector<std::string>{"shared", "shared", "c_only"}));
    EXPECT_EQ(reader->Keys(), (std::vector<std::string>{"c_only", "p_only", "shared"}));
    std::vector<std::string> all;
    for (const auto& e : reader->GetAll("shared")) all.push_back(*e.value.asString());
    EXPECT_EQ(all, (std::vector<std::string>{"first", "second", "parent"}));

    // The parent's reader still sees its own later value.
    EXPECT_TRUE(parent->Reader()->Has("p_late"));
}

TEST(ScopedBlackboard, SnapshotOutlivesItsBlackboard) {
    // Declared outside the block so that the blackboard's last owner is gone before the read; the
    // value then survives only through the snapshot's share of the store.
    BlackboardSnapshot snap;
    {
        auto bb = NewBlackboard();
        bb->Append({{"k", "v"}}, {});
        snap = bb->Snapshot();
    }
    ScopedBlackboardReader r({snap});
    EXPECT_EQ(*r.Get("k")->asString(), "v");
}

TEST(TypedReads, Table) {
    auto r = NewBlackboardReader({{
        {"s", "text", {}, 0},
        {"b", true, {}, 0},
        {"i", std::int32_t{-7}, {}, 0},
        {"u", std::uint16_t{9}, {}, 0},
        {"f", -2.9, {}, 0},
        {"lit", Value::NumberLiteral("4.5"), {}, 0},
        {"big", std::int64_t{9007199254740993}, {}, 0},
        {"huge", 1e300, {}, 0},
        {"numtext", "12", {}, 0},
        {"nil", Value(), {}, 0},
    }});
    EXPECT_EQ(BBString(*r, "s"), "text");
    EXPECT_EQ(BBString(*r, "numtext"), "12");
    EXPECT_FALSE(BBString(*r, "b"));
    EXPECT_FALSE(BBString(*r, "absent"));
    EXPECT_EQ(BBBool(*r, "b"), true);
    EXPECT_FALSE(BBBool(*r, "s"));
    EXPECT_FALSE(BBBool(*r, "nil"));

    // For "big", 2^53 + 1 has no exact double, so the float read gives 2^53 while the integer read
    // keeps the last digit. "huge" is clamped to the largest int64, and "numtext" shows that text
    // is not parsed as a number.
    const std::vector<std::tuple<std::string, std::optional<double>, std::optional<std::int64_t>>> numbers = {
        {"i", -7.0, -7},
        {"u", 9.0, 9},
        {"f", -2.9, -2},  // toward zero
        {"lit", 4.5, 4},
        {"big", 9007199254740992.0, 9007199254740993},  // integers stay exact
        {"huge", 1e300, std::numeric_limits<std::int64_t>::max()},
        {"numtext", std::nullopt, std::nullopt},
        {"b", std::nullopt, std::nullopt},
        {"nil", std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& [key, f, i] : numbers) {
        EXPECT_EQ(BBFloat(*r, key), f) << key;
        EXPECT_EQ(BBInt(*r, key), i) << key;
    }
}

TEST(ScopedBlackboard, ReadsWhileAnotherThreadAppends) {
    ScopedBlackboard bb;
    std::atomic<bool> done{false};
    // The value i equals the entry's position in the scope, while the keys repeat every 50
    // appends.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) bb.Append({{"k" + std::to_string(i % 50), i}}, {});
        done = true;
    });
    Cursor c = 0;
    std::int64_t expected = 0;
    while (true) {
        // The flag must be read before the entries. If it is already true, all appends have
        // happened, so an empty read means nothing is left; read afterwards, it could turn true
        // after an empty read and end the loop with entries still unread.
        const bool finished = done.load();
        auto [entries, next] = bb.EntriesFrom(c);
        for (const auto& e : entries) ASSERT_EQ(*e.value.asInt(), expected++);
        c = next;
        // Builds a snapshot and uses the key lookup during the appends; the result is dropped
        // because only the concurrent access matters.
        auto snap = bb.Reader();
        (void)snap->Get("k7");
        if (finished && entries.empty()) break;
    }
    writer.join();
    EXPECT_EQ(expected, 2000);
}

}  // namespace
}  // namespace plexa
