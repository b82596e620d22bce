// The story elements a table read voices, keyed by element id, as the batch
// nodes hand them to the mixing nodes on the blackboard ("story_elements").
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/value.h"

namespace media {

struct StoryElement {
    std::string id;
    std::string type;         // "dialogue", "action", ...
    std::string characterId;
    std::string text;
    std::string sceneId;      // the scene that holds it; kept in memory only
};

using StoryElements = std::map<std::string, StoryElement, std::less<>>;

// The blackboard value: a record that writes, per element id, the object
// {"characterId","id","text","type"} (the scene id is never written).
core::Value storyElementsValue(StoryElements elements);

// The elements from a blackboard value: the record above, or the map form it
// writes (a resumed run reads its blackboard back from the journal). nullopt
// for any other value.
std::optional<StoryElements> storyElementsFrom(const core::Value& v);

}  // namespace media
