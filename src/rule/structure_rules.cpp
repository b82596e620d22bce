// The structural-checks group: required scene fields over the scenes under
// review, and act breaks over the whole story.
#include "rule/engine.h"
#include "rule/select.h"

namespace rule {

namespace {


bool isValidSceneType(std::string_view t) { return t == "scene" || t == "act" || t == "sequence"; }

// A story of at least this many scenes is expected to be divided into acts.
constexpr std::size_t kActBreakMinScenes = 6;

}  // namespace

std::vector<signals::Signal> Engine::checkStructure(const story::StoryGraph& graph, const story::Scope* scope) const {
    std::vector<signals::Signal> out;
    for (const auto* s : scenesUnderReview(graph.story, scope)) {
        if (s->id.empty())
            out.push_back(makeSignal("high", kStructure, "scene", {s->id}, "Scene is missing required ID field"));
        if (s->DisplayTitle().empty())
            out.push_back(makeSignal("medium", kStructure, "scene", {s->id}, "Scene is missing title"));
        if (!s->type.empty() && !isValidSceneType(s->type))
            out.push_back(makeSignal("low", kStructure, "scene", {s->id}, "Scene has invalid type: " + s->type));
        if (s->type.empty())
            out.push_back(makeSignal("medium", kStructure, "scene", {s->id}, "Scene is missing type field"));
    }

    const auto& scenes = graph.story.scenes;
    if (scenes.size() >= kActBreakMinScenes) {
        bool hasAct = false;
        for (const auto& s : scenes) {
            if (s.type == "act") {
                hasAct = true;
                break;
            }
        }
        if (!hasAct)
            out.push_back(makeSignal("low", kStructure, "story", {},
                                     "Story has many scenes but no act breaks - consider organizing into acts"));
    }
    return out;
}

}  // namespace rule
