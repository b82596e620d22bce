// What follows a completed run: the storage notification, fired in the
// background and forgotten (it never affects the run).
#pragma once

#include <functional>
#include <string_view>

#include "core/value.h"
#include "workflow/runner.h"

namespace workflow {

// The payload counts from a final blackboard map: "scene_count" and
// "character_count" as integers (floats truncated; anything else 0).
std::int64_t CountFromMap(const core::Map& m, std::string_view key);

// Starts a detached task that sends the composition-completed notification
// for the run's project with its own 5-second limit (independent of the run's
// context, so it outlives a cancelled run). Nothing happens for an empty
// project path. `warn` (may be null) hears, on the run's thread, of an event
// skipped because the project names an endpoint the user's key may not go to.
CompletionHook DefaultCompletionHook(std::function<void(std::string_view)> warn = {});

}  // namespace workflow
