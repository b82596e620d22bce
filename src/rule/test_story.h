// Test helpers: small stories built in code, a counting id generator, and a
// one-line rendering of signals so that expectations read as text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rule/engine.h"

namespace rule::testing {

// Element types are the exact lower-case words that the rules count. `lineCount` is not derived
// from the elements, so a test can trigger the length and density rules separately. The title
// field is left unset.
inline story::Scene makeScene(std::string id, std::string slugline, std::string type = "scene", int dialogue = 0,
                              int action = 0, long long lineCount = 0) {
    story::Scene s;
    s.id = std::move(id);
    s.slugline = std::move(slugline);
    s.type = std::move(type);
    s.lineCount = lineCount;
    for (int i = 0; i < dialogue; ++i) s.elements.push_back({"d" + std::to_string(i), "dialogue", "line", "c1", i});
    for (int i = 0; i < action; ++i) s.elements.push_back({"a" + std::to_string(i), "action", "beat", "", i});
    return s;
}

// `dialogueLines` is stored as given and is not tied to the elements of any scene.
inline story::Character makeCharacter(std::string id, std::string name, long long dialogueLines = 0) {
    story::Character c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.dialogueLines = dialogueLines;
    return c;
}

inline story::StoryGraph makeGraph(std::vector<story::Scene> scenes, std::vector<story::Character> characters = {}) {
    story::StoryGraph g;
    g.schemaVersion = "1.0.0";
    g.story.id = "story";
    for (auto& s : scenes) g.story.scenes.push_back(std::move(s));
    for (auto& c : characters) g.story.characters.push_back(std::move(c));
    return g;
}

// Identifiers "id-1", "id-2", ... so that tests can see the generator is used.
inline Engine countingEngine(std::optional<RulesetConfig> config = RulesetConfig{}) {
    // The counter is shared because the lambda outlives this call and may be copied; copies then
    // continue one sequence instead of each restarting. Every new engine begins again at "id-1".
    auto n = std::make_shared<int>(0);
    return Engine(std::move(config), [n] { return "id-" + std::to_string(++*n); });
}

// "severity|domain|kind|target,target|message"
inline std::string brief(const signals::Signal& s) {
    // The generated id is left out, so expectations do not depend on numbering. An empty target
    // list and a single empty target both render as nothing between the bars, so that difference
    // needs its own check.
    return fmt::format("{}|{}|{}|{}|{}", s.severity, s.domain, s.scope.kind, fmt::join(s.scope.targets, ","),
                       s.message);
}

inline std::vector<std::string> briefs(const std::vector<signals::Signal>& signals) {
    std::vector<std::string> out;
    for (const auto& s : signals) out.push_back(brief(s));
    return out;
}

}  // namespace rule::testing
