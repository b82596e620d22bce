/*
 * Appends snapshot records to the story-state log and finds them again, with a creation that stops
 * at its first failing step, so a story that can't be parsed or hashed leaves no record.
 */
#include "story/snapshot.h"

#include "core/ids.h"
#include "story/model.h"

namespace story {

namespace {

core::Error tagged(const core::Error& e, std::string_view code) { return core::Error(e.message(), code); }

}  // namespace

core::Result<Snapshot> CreateSnapshot(const std::string& storyPath, const std::string& storyStatePath,
                                      std::string note) {
    auto graph = Parse(storyPath);
    if (!graph) return core::fail(tagged(graph.error(), kSnapshotStoryUnreadable));
    auto hash = ComputeStateHash(*graph);
    if (!hash) return core::fail(tagged(hash.error(), kSnapshotHashFailed));
    // The hash and the note are moved into snap here, so the save below must read them from snap.
    Snapshot snap{core::newUlid(), std::move(*hash), std::move(note)};
    if (auto st = SaveStoryStateSnapshot(storyStatePath, snap.stateHash, snap.snapshotId, snap.note); !st)
        return core::fail(tagged(st.error(), kSnapshotSaveFailed));
    return snap;
}

core::Result<std::vector<StoryState>> ListSnapshots(const std::string& storyStatePath, std::int64_t limit) {
    auto states = ParseStoryStates(storyStatePath);
    if (!states) return core::fail(states.error());
    // The size check keeps resize from growing the list: limit 5 on 3 records leaves 3, with no
    // blank ones added.
    if (limit > 0 && static_cast<std::uint64_t>(limit) < states->size()) states->resize(static_cast<std::size_t>(limit));
    return states;
}

// The result points into `snapshots` and is valid only while that vector lives unchanged.
const StoryState* FindSnapshot(const std::vector<StoryState>& snapshots, std::string_view snapshotId) {
    if (snapshotId.empty()) return nullptr;
    for (const auto& s : snapshots)
        if (s.snapshotId == snapshotId) return &s;
    return nullptr;
}

}  // namespace story
