#include "core/hash.h"
#include "story/state.h"
#include "story/view.h"

namespace story {

core::Result<std::string> ComputeStateHash(const StoryGraphView& g) {
    core::Sha256 sha;
    core::JsonWriter w;
    w.setSink([&sha](std::string_view chunk) { sha.update(chunk); });
    // Keys in sorted order: characters, locations, scenes; the same bytes the
    // owning records give (the view writers share their code).
    w.beginObject();
    w.key("characters");
    writeList(w, g.story.characters, writeCharacterView);
    w.key("locations");
    writeList(w, g.story.locations, writeLocationView);
    w.key("scenes");
    writeList(w, g.story.scenes, writeSceneView);
    w.endObject();
    w.flush();
    if (!w.ok()) return core::fail("failed to marshal story for hashing: json: unsupported value: non-finite float");
    return sha.hexDigest();
}

}  // namespace story
