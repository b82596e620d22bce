// The story state hash, the story-state log (.zarno/story-state.jsonl), the
// story graph cache (.zarno/graph-cache.json) and the scope of change between
// two versions of the story.
//
// The hash is SHA-256 over the canonical JSON form of the object
// {"characters":...,"locations":...,"scenes":...}: the story's id, title and
// schema version do not count. It is streamed into the digest, never built as
// one text, because it runs over the whole story on every analysis.
//
// The log is shared with other processes: each append is one write of the
// record and its newline under the log's lock (core::LogAppender). The cache is
// replaced whole (temporary file and rename), so readers never see half a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_write.h"
#include "story/model.h"
#include "story/scope.h"

namespace story {

struct StoryGraphView;

inline constexpr std::string_view kStoryStateType = "story-state";

// One line of the story-state log. The snapshot id and the note are left out
// of the line when empty.
struct StoryState {
    std::string type;        // "story-state"; lines of other types are ignored on reading
    std::string timestamp;   // UTC, RFC 3339 to the second
    std::string stateHash;   // 64 hexadecimal digits
    std::string snapshotId;
    std::string note;
};

// Decodes one log line; the decoder's own error text on failure.
core::Result<StoryState> DecodeStoryState(std::string_view line);
void writeStoryState(core::JsonWriter& w, const StoryState& s);

// SHA-256 of the story's canonical scenes/characters/locations, 64 lower-case
// hex digits. Error: "failed to marshal story for hashing: <cause>" (a float
// that has no JSON form).
core::Result<std::string> ComputeStateHash(const StoryGraph& g);
// The same hash from the views of a parsed story (story/view.h): byte for byte
// the same input, without building the owning records.
core::Result<std::string> ComputeStateHash(const StoryGraphView& g);

// The stateHash of the last "story-state" line with a hash; empty when the log
// is missing or has none. Undecodable lines are skipped. Errors:
// "failed to open story-state.jsonl: <cause>", "failed to read story-state.jsonl: <cause>".
core::Result<std::string> LoadPreviousStateHash(const std::string& storyStatePath);

// Appends a "story-state" record stamped with the current UTC time, creating the
// directory and the file as needed. Errors: "failed to create parent directory: <cause>",
// "failed to open story-state.jsonl: <cause>", "failed to write story state: <cause>".
core::Status SaveStoryStateSnapshot(const std::string& storyStatePath, const std::string& stateHash,
                                    const std::string& snapshotId, const std::string& note);

// Every "story-state" record of the log in file order (empty when the log is
// missing); blank and undecodable lines skipped. Errors as LoadPreviousStateHash.
core::Result<std::vector<StoryState>> ParseStoryStates(const std::string& storyStatePath);

// The cached story; nullopt when there is no cache file. Errors:
// "failed to read story graph cache: <cause>", "failed to parse story graph cache: <cause>".
core::Result<std::optional<StoryGraph>> LoadPreviousStoryGraph(const std::string& cachePath);
// Replaces the cache with `g` (two-space indented, no trailing newline). Errors:
// "failed to create cache directory: <cause>", "failed to marshal story graph: <cause>",
// "failed to write story graph cache: <cause>".
core::Status SaveStoryGraphCache(const std::string& cachePath, const StoryGraph& g);

// The entities that changed from `previous` to `current`: scenes that are new
// or whose slugline, title or type changed, else characters or locations that
// are new or renamed (each id once, in the current story's order). The story
// scope when there is no previous story, when a scene was removed, or when no
// entity changed by these measures (an edit of a scene's elements alone).
Scope ComputeScopeFromHashDelta(const StoryGraph& current, const StoryGraph* previous);

}  // namespace story
