/*
 * Turns a story graph into a flat result of three entity lists with their lengths, narrows that
 * result to a scope and writes it as JSON. Traverse copies the lists and leaves the graph usable,
 * while TakeTraverse moves them out. The templates here serve owning records and views alike, so
 * both forms follow the same rules. A scoped report first builds a result, then passes it through
 * filterTraverseResult.
 */
#include "story/traverse.h"

#include <unordered_set>

namespace story {

TraverseResult Traverser::Traverse() const {
    TraverseResult r;
    r.scenes = graph_.story.scenes;
    r.characters = graph_.story.characters;
    r.locations = graph_.story.locations;
    r.sceneCount = static_cast<std::int64_t>(r.scenes.size());
    r.characterCount = static_cast<std::int64_t>(r.characters.size());
    r.locationCount = static_cast<std::int64_t>(r.locations.size());
    return r;
}

namespace {

template <typename R, typename G>
R takeLists(G& g) {
    // The counts are read from r because by then the lists of g have been moved from.
    R r;
    r.scenes = std::move(g.story.scenes);
    r.characters = std::move(g.story.characters);
    r.locations = std::move(g.story.locations);
    r.sceneCount = static_cast<std::int64_t>(r.scenes.size());
    r.characterCount = static_cast<std::int64_t>(r.characters.size());
    r.locationCount = static_cast<std::int64_t>(r.locations.size());
    return r;
}

template <typename T>
List<T> keepTargets(const List<T>& in, const std::unordered_set<std::string_view>& ids) {
    List<T> out;
    // Marks the list as present even when nothing matches, so it stands for [] and not for an
    // absent list.
    out.present = true;
    // Walks the input, not the targets, so story order is kept and a target named twice adds its
    // entity once.
    for (const auto& item : in)
        if (ids.count(item.id)) out.items.push_back(item);
    return out;
}

template <typename R>
R filterLists(const R& r, const Scope& scope) {
    if (scope.kind != "scene" && scope.kind != "character" && scope.kind != "location") return r;
    // The set holds views into the scope's targets, which stay alive for the whole call.
    const std::unordered_set<std::string_view> ids(scope.targets.begin(), scope.targets.end());
    R out;
    // The two lists that are not chosen below stay empty but present, with their counts at 0.
    out.scenes.present = out.characters.present = out.locations.present = true;
    if (scope.kind == "scene") {
        out.scenes = keepTargets(r.scenes, ids);
        out.sceneCount = static_cast<std::int64_t>(out.scenes.size());
    } else if (scope.kind == "character") {
        out.characters = keepTargets(r.characters, ids);
        out.characterCount = static_cast<std::int64_t>(out.characters.size());
    } else {
        out.locations = keepTargets(r.locations, ids);
        out.locationCount = static_cast<std::int64_t>(out.locations.size());
    }
    return out;
}

}  // namespace

TraverseResult TakeTraverse(StoryGraph& g) { return takeLists<TraverseResult>(g); }
TraverseView TakeTraverse(StoryGraphView& g) { return takeLists<TraverseView>(g); }

TraverseResult filterTraverseResult(const TraverseResult& r, const Scope& scope) { return filterLists(r, scope); }
TraverseView filterTraverseResult(const TraverseView& r, const Scope& scope) { return filterLists(r, scope); }

void writeTraverseResult(core::JsonWriter& w, const TraverseResult& r) {
    w.beginObject();
    w.key("scenes");
    writeList(w, r.scenes, writeScene);
    w.key("characters");
    writeList(w, r.characters, writeCharacter);
    w.key("locations");
    writeList(w, r.locations, writeLocation);
    w.key("sceneCount");
    w.integer(r.sceneCount);
    w.key("characterCount");
    w.integer(r.characterCount);
    w.key("locationCount");
    w.integer(r.locationCount);
    w.endObject();
}

}  // namespace story
