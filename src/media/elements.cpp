/*
 * Carries story elements over the blackboard as a typed record and reads them back.
 * storyElementsValue wraps the map with writeElements, which produces the JSON form through the
 * field list. storyElementsFrom takes the record when it finds one and otherwise rebuilds the
 * elements from plain maps.
 */
#include "media/elements.h"

#include "core/json_record.h"

namespace media {

namespace {

namespace cj = core::json;

// An element as it travels: everything but its scene.
constexpr auto kElementFields = std::to_array<cj::Field<StoryElement>>({
    cj::text<&StoryElement::characterId>("characterId"),
    cj::text<&StoryElement::id>("id"),
    cj::text<&StoryElement::text>("text"),
    cj::text<&StoryElement::type>("type"),
});

void writeElements(core::JsonWriter& w, const StoryElements& els) {
    w.beginObject();
    for (const auto& [id, e] : els) {
        w.key(id);
        cj::writeFields(w, kElementFields, e);
    }
    w.endObject();
}

// An absent key and a value that is not a string both give "", so an incomplete item still yields
// an element.
std::string field(const core::Map& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) return {};
    const std::string* s = it->second.asString();
    return s ? *s : std::string();
}

}  // namespace

core::Value storyElementsValue(StoryElements elements) {
    return core::Value::MakeRecord<StoryElements>("story_elements", std::move(elements), &writeElements);
}

std::optional<StoryElements> storyElementsFrom(const core::Value& v) {
    if (const auto* rec = v.recordAs<StoryElements>()) return *rec;
    const core::Map* m = v.asMap();
    if (!m) return std::nullopt;
    StoryElements out;
    for (const auto& [id, item] : *m) {
        const core::Map* em = item.asMap();
        // One item that is not a map rejects the whole value, so no partial set is returned.
        // Elements rebuilt this way have an empty sceneId.
        if (!em) return std::nullopt;
        StoryElement e;
        e.id = field(*em, "id");
        e.type = field(*em, "type");
        e.characterId = field(*em, "characterId");
        e.text = field(*em, "text");
        out.emplace(id, std::move(e));
    }
    return out;
}

}  // namespace media
