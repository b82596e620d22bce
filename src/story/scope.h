// The scope of an analysis: the whole story, or a list of entities of one kind.
#pragma once

#include <string>
#include <vector>

#include "core/json_write.h"

namespace story {

// Kinds: "story" (targets empty), "scene", "character", "location", "node", "entity".
struct Scope {
    std::string kind;                  // kind
    std::vector<std::string> targets;  // targets; the story scope writes []
    bool targetsPresent = true;        // false: targets written as null

    static Scope storyScope() { return Scope{"story", {}, true}; }
};

inline void writeScope(core::JsonWriter& w, const Scope& s) {
    w.beginObject();
    w.member("kind", s.kind);
    w.key("targets");
    w.stringList(s.targets, !s.targetsPresent);
    w.endObject();
}

}  // namespace story
