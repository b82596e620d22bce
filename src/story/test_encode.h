// The canonical JSON text of a story graph or of its views, for the story tests.
#pragma once

#include <string>

#include "core/json_write.h"
#include "story/model.h"
#include "story/view.h"

namespace storytest {

inline std::string encode(const story::StoryGraph& g) {
    core::JsonWriter w;
    story::writeStoryGraph(w, g);
    return w.take();
}

inline std::string encode(const story::StoryGraphView& g) {
    core::JsonWriter w;
    story::writeStoryGraphView(w, g);
    return w.take();
}

}  // namespace storytest
