// The story flattened for output, and its narrowing to a scope.
#pragma once

#include "story/model.h"
#include "story/scope.h"
#include "story/view.h"

namespace story {

// The three lists and their lengths, of owning records (TraverseResult) or of
// views into a parsed document (TraverseView).
template <typename SceneT, typename CharacterT, typename LocationT>
struct BasicTraverseResult {
    List<SceneT> scenes;              // scenes
    List<CharacterT> characters;      // characters
    List<LocationT> locations;        // locations
    std::int64_t sceneCount = 0;      // sceneCount
    std::int64_t characterCount = 0;  // characterCount
    std::int64_t locationCount = 0;   // locationCount
};
using TraverseResult = BasicTraverseResult<Scene, Character, Location>;
using TraverseView = BasicTraverseResult<SceneView, CharacterView, LocationView>;

class Traverser {
public:
    explicit Traverser(const StoryGraph& g) : graph_(g) {}
    // The story's three lists unchanged and their lengths.
    TraverseResult Traverse() const;
    const Story& GetStory() const { return graph_.story; }

private:
    const StoryGraph& graph_;
};
inline Traverser NewTraverser(const StoryGraph& g) { return Traverser(g); }

// The same result as Traverse(), taking the lists out of `g` instead of copying
// them (for callers that are done with the story).
TraverseResult TakeTraverse(StoryGraph& g);
TraverseView TakeTraverse(StoryGraphView& g);

// Keeps the entities of the scope's kind ("scene", "character", "location")
// whose id is a target; the other two lists become empty ([]) with count 0.
// Any other kind returns the result unchanged.
TraverseResult filterTraverseResult(const TraverseResult& r, const Scope& scope);
TraverseView filterTraverseResult(const TraverseView& r, const Scope& scope);

void writeTraverseResult(core::JsonWriter& w, const TraverseResult& r);

}  // namespace story
