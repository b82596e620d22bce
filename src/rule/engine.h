// The deterministic rule engine: five rule groups that read a parsed story and
// return findings as signals. Nothing here touches files, the network or any
// model; the caller decides where the signals go (the analyze command appends
// them to the signals log).
//
// Groups, in the order they run and are listed (allRules()):
//   "structural-checks"      scene required fields, act breaks
//   "character-consistency"  required fields, duplicates, capitalisation,
//                            contradictory traits, relationship consistency
//   "dialogue-balance"       silent characters, dialogue distribution
//   "scene-purpose"          purpose classification per scene
//   "pacing-and-density"     scene length, dialogue density
//
// Every signal gets a fresh identifier (a ULID unless the engine was given
// another generator), an empty provenance, and a scope whose targets are
// present. Where a rule walks a map it walks it in sorted key order, so two
// runs over the same story give the same signals in the same order.
//
// Threading: an Engine is immutable while analysing; several threads may call
// analyzeStory on one engine at once if its id generator is thread-safe
// (core::newUlid is).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals/records.h"
#include "story/model.h"
#include "story/scope.h"

namespace rule {

inline constexpr std::string_view kStructuralChecks = "structural-checks";
inline constexpr std::string_view kCharacterConsistency = "character-consistency";
inline constexpr std::string_view kDialogueBalance = "dialogue-balance";
inline constexpr std::string_view kScenePurpose = "scene-purpose";
inline constexpr std::string_view kPacingAndDensity = "pacing-and-density";

// Signal domains the rules write ("character" is a scope kind too).
inline constexpr std::string_view kCharacter = "character";
inline constexpr std::string_view kDialogue = "dialogue";
inline constexpr std::string_view kStructure = "structure";

// The five group identifiers in running order.
std::span<const std::string_view> allRules();

// The signal domains a group writes (empty for an unknown group). A finding of
// another domain cannot come from that group, so a run without it says nothing
// about such findings.
std::span<const std::string_view> domainsOf(std::string_view group);
// The domains the groups in `groups` write, sorted and without repeats.
std::vector<std::string> domainsOf(const std::vector<std::string>& groups);

// Which rule groups run. Identifiers compare exactly; empty or unknown ones
// match nothing. Exclusion wins over inclusion.
struct RulesetConfig {
    std::string ruleset = "default";    // recorded in run records; does not select rules
    std::vector<std::string> included;  // groups to run; empty means all
    std::vector<std::string> excluded;  // groups not to run
};

// Makes the identifier of each new signal.
using IdGenerator = std::function<std::string()>;

class Engine {
public:
    // The default configuration ("default", every group) and ULID identifiers.
    Engine();
    // `config` absent: every group runs. `newId` empty: ULIDs (core::newUlid).
    explicit Engine(std::optional<RulesetConfig> config, IdGenerator newId = {});

    const std::optional<RulesetConfig>& config() const { return config_; }
    void setConfig(std::optional<RulesetConfig> config) { config_ = std::move(config); }

    // Enabled when there is no configuration; else disabled when excluded;
    // else enabled when `included` is empty or names the group.
    bool isEnabled(std::string_view group) const;
    // The enabled groups in running order (what a run record lists as executed).
    std::vector<std::string> enabledRules() const;

    // Runs every enabled group in order and concatenates their signals.
    // `scope` may be null (the whole story).
    std::vector<signals::Signal> analyzeStory(const story::StoryGraph& graph,
                                              const story::Scope* scope = nullptr) const;

    // The groups one by one. Scenes under review: with a "scene" scope that has
    // targets, the scenes whose id is a target (story order); else all scenes.
    // Characters under review (character consistency only): likewise with a
    // "character" scope. Dialogue balance always looks at the whole cast, and
    // the act-break check at every scene.
    std::vector<signals::Signal> checkStructure(const story::StoryGraph& graph,
                                                const story::Scope* scope = nullptr) const;
    std::vector<signals::Signal> checkCharacterConsistency(const story::StoryGraph& graph,
                                                           const story::Scope* scope = nullptr) const;
    std::vector<signals::Signal> checkDialogueBalance(const story::StoryGraph& graph,
                                                      const story::Scope* scope = nullptr) const;
    std::vector<signals::Signal> checkScenePurpose(const story::StoryGraph& graph,
                                                   const story::Scope* scope = nullptr) const;
    std::vector<signals::Signal> checkPacingAndDensity(const story::StoryGraph& graph,
                                                       const story::Scope* scope = nullptr) const;

private:
    struct SceneWork;  // the scenes under review with their dialogue and action counts
    // Append to `out`: at most one signal per scene for purpose, two for pacing.
    void scenePurpose(const SceneWork& work, std::vector<signals::Signal>& out) const;
    void pacingAndDensity(const SceneWork& work, std::vector<signals::Signal>& out) const;

    signals::Signal makeSignal(std::string_view severity, std::string_view domain, std::string_view scopeKind,
                               std::vector<std::string> targets, std::string message) const;

    std::optional<RulesetConfig> config_;
    IdGenerator newId_;
};

inline Engine newEngine() { return Engine(); }

}  // namespace rule
