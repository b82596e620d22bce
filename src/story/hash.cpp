#include "core/hash.h"
#include "story/state.h"
#include "story/view.h"

namespace story {

namespace {

// The hash of the canonical text of the story's characters, locations and
// scenes, keys in sorted order. The owning records and the views write the same
// bytes (their writers share their code), so both forms of a story hash alike.
template <typename Graph, typename WriteCharacter, typename WriteLocation, typename WriteScene>
core::Result<std::string> hashStory(const Graph& g, WriteCharacter character, WriteLocation location,
                                    WriteScene scene) {
    core::Sha256 sha;
    core::JsonWriter w;
    w.setSink([&sha](std::string_view chunk) { sha.update(chunk); });
    w.beginObject();
    w.key("characters");
    writeList(w, g.story.characters, character);
    w.key("locations");
    writeList(w, g.story.locations, location);
    w.key("scenes");
    writeList(w, g.story.scenes, scene);
    w.endObject();
    w.flush();
    if (!w.ok()) return core::fail("failed to marshal story for hashing: json: unsupported value: non-finite float");
    return sha.hexDigest();
}

}  // namespace

core::Result<std::string> ComputeStateHash(const StoryGraph& g) {
    return hashStory(g, writeCharacter, writeLocation, writeScene);
}

core::Result<std::string> ComputeStateHash(const StoryGraphView& g) {
    return hashStory(g, writeCharacterView, writeLocationView, writeSceneView);
}

}  // namespace story
