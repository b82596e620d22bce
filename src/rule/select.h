// Internal to the rule module: narrowing the story's lists to a scope, and the
// per-scene counts shared by the purpose and pacing groups.
#pragma once

#include <vector>

#include "rule/engine.h"
#include "story/model.h"
#include "story/scope.h"

namespace rule {

// With a "scene" scope that has targets: the scenes whose id is a target, in
// story order (repeated ids are all kept). Otherwise every scene.
std::vector<const story::Scene*> scenesUnderReview(const story::Story& s, const story::Scope* scope);
// The same with a "character" scope over the characters.
std::vector<const story::Character*> charactersUnderReview(const story::Story& s, const story::Scope* scope);

// Dialogue and action element counts of a scene, counted in one pass.
struct ContentCounts {
    long long dialogue = 0;
    long long action = 0;
};
ContentCounts contentCounts(const story::Scene& scene);

// The scenes under review and their counts, gathered once so that the purpose
// and pacing groups do not each walk every element of a large story.
struct Engine::SceneWork {
    std::vector<const story::Scene*> scenes;
    std::vector<ContentCounts> counts;  // parallel to `scenes`

    static SceneWork of(const story::Story& s, const story::Scope* scope) {
        SceneWork w;
        w.scenes = scenesUnderReview(s, scope);
        w.counts.reserve(w.scenes.size());
        for (const auto* scene : w.scenes) w.counts.push_back(contentCounts(*scene));
        return w;
    }
};

}  // namespace rule
