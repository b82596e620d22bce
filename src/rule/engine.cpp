/*
 * Decides which rule groups run, runs them over a story and joins their signals into one list. The
 * configuration only switches groups on or off; the running order is fixed in analyzeStory. The
 * first three groups return their own lists, while the two per-scene groups read one shared
 * SceneWork and append straight to the result. The scope helpers pick the scenes or characters to
 * look at and keep story order.
 */
#include "rule/engine.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "core/ids.h"
#include "rule/select.h"

namespace rule {

namespace {

// This order is what enabledRules reports, and it must match the order of the calls in
// analyzeStory, which are written out by hand. A new group also needs a branch in domainsOf.
constexpr std::array<std::string_view, 5> kAllRules = {
    kStructuralChecks, kCharacterConsistency, kDialogueBalance, kScenePurpose, kPacingAndDensity,
};

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// The result points into `all`, so the story must outlive it and its list must not change
// meanwhile.
template <typename T>
std::vector<const T*> narrow(const story::List<T>& all, const story::Scope* scope, std::string_view kind) {
    std::vector<const T*> out;
    // A null scope, a scope of another kind or one without targets selects the whole list.
    if (scope != nullptr && scope->kind == kind && !scope->targets.empty()) {
        const std::unordered_set<std::string_view> wanted(scope->targets.begin(), scope->targets.end());
        // Walking the story rather than the targets keeps story order and takes an item once even
        // if its target is repeated. Targets that match nothing add nothing, so the result can be
        // empty.
        for (const auto& item : all)
            if (wanted.contains(item.id)) out.push_back(&item);
        return out;
    }
    out.reserve(all.size());
    for (const auto& item : all) out.push_back(&item);
    return out;
}

}  // namespace

std::span<const std::string_view> allRules() { return kAllRules; }

std::span<const std::string_view> domainsOf(std::string_view group) {
    // Static storage keeps the returned spans valid after the call.
    static constexpr std::string_view kStructure_[] = {kStructure};
    static constexpr std::string_view kCharacter_[] = {kCharacter, "relationships"};
    static constexpr std::string_view kDialogue_[] = {kDialogue};
    static constexpr std::string_view kPurpose_[] = {"scene-purpose"};
    static constexpr std::string_view kPacing_[] = {"pacing"};
    if (group == kStructuralChecks) return kStructure_;
    if (group == kCharacterConsistency) return kCharacter_;
    if (group == kDialogueBalance) return kDialogue_;
    if (group == kScenePurpose) return kPurpose_;
    if (group == kPacingAndDensity) return kPacing_;
    return {};
}

std::vector<std::string> domainsOf(const std::vector<std::string>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups)
        for (auto d : domainsOf(std::string_view(g))) out.emplace_back(d);
    // std::unique drops only neighbouring repeats, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<const story::Scene*> scenesUnderReview(const story::Story& s, const story::Scope* scope) {
    return narrow(s.scenes, scope, "scene");
}

std::vector<const story::Character*> charactersUnderReview(const story::Story& s, const story::Scope* scope) {
    return narrow(s.characters, scope, "character");
}

ContentCounts contentCounts(const story::Scene& scene) {
    ContentCounts c;
    // Elements of other types count on neither side, so the two counts may add up to less than the
    // number of elements.
    for (const auto& e : scene.elements) {
        const std::string_view type = e.type;  // compares lengths before bytes
        if (type == "dialogue") ++c.dialogue;
        else if (type == "action") ++c.action;
    }
    return c;
}

Engine::Engine() : Engine(RulesetConfig{}) {}

// Calling an empty std::function throws, so an empty generator is replaced here and makeSignal can
// call newId_ without a test.
Engine::Engine(std::optional<RulesetConfig> config, IdGenerator newId)
    : config_(std::move(config)), newId_(newId ? std::move(newId) : IdGenerator(core::newUlid)) {}

bool Engine::isEnabled(std::string_view group) const {
    if (!config_) return true;
    // Tested before inclusion, so a group named in both lists stays off.
    if (contains(config_->excluded, group)) return false;
    return config_->included.empty() || contains(config_->included, group);
}

std::vector<std::string> Engine::enabledRules() const {
    std::vector<std::string> out;
    for (auto id : kAllRules)
        if (isEnabled(id)) out.emplace_back(id);
    return out;
}

std::vector<signals::Signal> Engine::analyzeStory(const story::StoryGraph& graph, const story::Scope* scope) const {
    // Kept apart until their sizes are known, so that the result can be reserved once.
    std::array<std::vector<signals::Signal>, 3> first;
    if (isEnabled(kStructuralChecks)) first[0] = checkStructure(graph, scope);
    if (isEnabled(kCharacterConsistency)) first[1] = checkCharacterConsistency(graph, scope);
    if (isEnabled(kDialogueBalance)) first[2] = checkDialogueBalance(graph, scope);

    const bool purpose = isEnabled(kScenePurpose), pacing = isEnabled(kPacingAndDensity);
    std::optional<SceneWork> work;
    // Built once for both per-scene groups, and not at all when neither is enabled.
    if (purpose || pacing) work = SceneWork::of(graph.story, scope);

    // One allocation for the whole result: the per-scene groups append at most
    // three signals per scene, so a large story never regrows the vector.
    std::size_t bound = 0;
    for (const auto& p : first) bound += p.size();
    // With both groups on, 10 scenes add 30. If a group may write more signals per scene, raise
    // its factor here as well.
    if (work) bound += work->scenes.size() * ((purpose ? 1 : 0) + (pacing ? 2 : 0));
    std::vector<signals::Signal> out;
    out.reserve(bound);
    for (auto& p : first) std::move(p.begin(), p.end(), std::back_inserter(out));
    // `work` holds a value here because either flag being true has filled it.
    if (purpose) scenePurpose(*work, out);
    if (pacing) pacingAndDensity(*work, out);
    return out;
}

signals::Signal Engine::makeSignal(std::string_view severity, std::string_view domain, std::string_view scopeKind,
                                   std::vector<std::string> targets, std::string message) const {
    signals::Signal s;
    s.signalId = newId_();
    s.severity = severity;
    s.domain = domain;
    // The targets are marked present even when the list is empty, as for a finding about the whole
    // story.
    s.scope = story::Scope{std::string(scopeKind), std::move(targets), true};
    s.message = std::move(message);
    return s;
}

}  // namespace rule
