// Ids that survive edits: a re-parse hands the scenes, elements and
// characters it can match to the story it replaces their old ids.
//
// Scenes are matched by content first (the share of their elements' texts
// they have in common, at least half; an equal heading or scene number adds
// to it), then by position: a scene left over between two matched scenes
// takes the one old scene left over in the same place when they share their
// heading or some of their text. Elements are matched within matched scenes,
// by text first, then an edited one by its type and place between matched
// neighbours. Characters keep their id by name, and a renamed one (every cue
// of it respelled) keeps the id of the old character whose lines it now speaks.
//
// Anything new gets its usual id, unless that id is in use or was retired: an
// id of the old story that matched nothing is retired and never handed out
// again (the list lives in the source map), so a finding about a deleted
// scene never lands on another one.
#pragma once

#include "fountain/story_builder.h"
#include "story/model.h"
#include "story/source_map.h"

namespace fountain {

// Rewrites the ids of `now` (story records and source map alike) after the
// story `before` with its source map `beforeSource` (which may be empty),
// and sets now.source.retiredIds.
void CarryIds(const story::StoryGraph& before, const story::SourceMap& beforeSource, BuildResult& now);

}  // namespace fountain
