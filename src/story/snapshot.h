// Named snapshots of the story's state: a story-state record with an id and a
// note, appended to the story-state log, and the reading back of those records.
// Shared by the `snapshot` command and anything else that keeps snapshots
// without a terminal; nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "story/state.h"

namespace story {

// The sentinel codes of CreateSnapshot's errors: the story did not parse, its
// hash could not be computed, the record could not be appended.
inline constexpr std::string_view kSnapshotStoryUnreadable = "story.snapshot.story";
inline constexpr std::string_view kSnapshotHashFailed = "story.snapshot.hash";
inline constexpr std::string_view kSnapshotSaveFailed = "story.snapshot.save";

struct Snapshot {
    std::string snapshotId;  // a new ULID
    std::string stateHash;
    std::string note;
};

// Parses the story at `storyPath`, computes its state hash and appends it under
// a new snapshot id to the log at `storyStatePath`. Errors carry the cause's
// text and one of the sentinel codes above.
[[nodiscard]] core::Result<Snapshot> CreateSnapshot(const std::string& storyPath, const std::string& storyStatePath,
                                                    std::string note);

// The snapshots of the log in file order, the oldest `limit` of them when
// `limit` is positive (every one otherwise). A missing log has none. Errors are
// ParseStoryStates's.
[[nodiscard]] core::Result<std::vector<StoryState>> ListSnapshots(const std::string& storyStatePath,
                                                                  std::int64_t limit = 0);

// The first snapshot whose id is exactly `snapshotId`; null when none. Records
// written without an id never match, not even an empty `snapshotId`.
const StoryState* FindSnapshot(const std::vector<StoryState>& snapshots, std::string_view snapshotId);

}  // namespace story
