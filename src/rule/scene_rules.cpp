// The per-scene groups over the scenes under review: scene purpose (what a
// scene is for, from its title's keywords and its mix of dialogue and action)
// and pacing (scene length and dialogue density).
#include <array>

#include <fmt/format.h>

#include "rule/engine.h"
#include "rule/scene_purpose.h"
#include "rule/select.h"
#include "rule/text.h"

namespace rule {

namespace {

// Entries must be lower case, because the title is lowered before the search.
constexpr std::array<std::string_view, 10> kActionWords = {
    "fight", "battle", "chase", "attack", "escape", "confront", "combat", "action", "struggle", "conflict",
};
// Matching is by substring, so a title with "information" scores 2 here, once for "info" and once
// for the full word.
constexpr std::array<std::string_view, 9> kExpositionWords = {
    "explain", "reveal", "discover", "learn", "find", "exposition", "info", "information", "backstory",
};
constexpr std::array<std::string_view, 9> kCharacterWords = {
    "character", "development", "growth", "relationship", "bond", "connection", "emotion", "feel", "personal",
};

// Number of the words that occur anywhere in `title`; each counts once.
template <std::size_t N>
int keywordScore(std::string_view title, const std::array<std::string_view, N>& words) {
    int n = 0;
    // Adds 1 for a word found, however often it occurs: "fight after fight" scores 1.
    for (auto w : words) n += title.find(w) != std::string_view::npos;
    return n;
}

// Ratios from 0 to 1, compared strictly. With 7 action lines of 10 the ratio is not above 0.7 and
// the scene is mixed; with 8 of 10 it is action.
constexpr double kContentDominant = 0.7;  // a ratio above this decides the content purpose
constexpr double kContentBalanced = 0.4;  // both ratios above this: mixed
constexpr double kContentSparse = 0.3;    // both ratios below this: unclear
constexpr long long kContentMinLines = 3;

// A scene of 100 lines gives no length signal and one of 101 does; 4 lines are very short and 5
// are not.
constexpr long long kVeryLongLines = 100;   // more than this: very long
constexpr long long kVeryShortLines = 4;    // 1 up to this: very short
// These two are percentages from 0 to 100, unlike the ratios above.
constexpr double kHighDensityShare = 80;    // more than this % dialogue: high density
constexpr double kLowDensityShare = 20;     // less than this % dialogue: low density

}  // namespace

std::string_view contentPurpose(long long dialogue, long long action) {
    const long long total = dialogue + action;
    // Also keeps an empty scene from reaching the divisions below.
    if (total < kContentMinLines) return "unclear";
    const double actionRatio = static_cast<double>(action) / static_cast<double>(total);
    const double dialogueRatio = static_cast<double>(dialogue) / static_cast<double>(total);
    if (actionRatio > kContentDominant) return "action";
    if (dialogueRatio > kContentDominant) return "character-development";
    if (actionRatio > kContentBalanced && dialogueRatio > kContentBalanced) return "mixed";
    if (actionRatio < kContentSparse && dialogueRatio < kContentSparse) return "unclear";
    // A split of 6 to 4 ends here: 0.4 is not above the balanced limit, and 0.6 is not above the
    // dominant one.
    return "mixed";
}

std::string_view classifyScenePurpose(std::string_view displayTitle, long long dialogue, long long action) {
    // The local copy is only searched. The returned views refer to string literals, so they stay
    // valid after it is gone.
    const std::string title = asciiLowerRepairingUtf8(displayTitle);
    const int actionScore = keywordScore(title, kActionWords);
    const int expositionScore = keywordScore(title, kExpositionWords);
    const int characterScore = keywordScore(title, kCharacterWords);
    const std::string_view content = contentPurpose(dialogue, action);

    // The title must win strictly against both other scores; a tie falls through to the content.
    // "The Chase" scores 1 to 0 to 0: with 8 action and 2 dialogue lines the result is action,
    // with 5 and 5 it is mixed.
    if (actionScore > expositionScore && actionScore > characterScore)
        return content == "action" ? "action" : "mixed";
    // Exposition is carried by talk, so dialogue-heavy content counts as agreement: "The Reveal"
    // with 9 dialogue lines and 1 action line is exposition.
    if (expositionScore > actionScore && expositionScore > characterScore)
        return content == "character-development" || content == "exposition" ? "exposition" : "mixed";
    if (characterScore > actionScore && characterScore > expositionScore)
        return content == "character-development" ? "character-development" : "mixed";
    // No keywords at all, or a tie for the highest score: the content decides.
    return content;
}

std::vector<signals::Signal> Engine::checkScenePurpose(const story::StoryGraph& graph,
                                                       const story::Scope* scope) const {
    const auto work = SceneWork::of(graph.story, scope);
    std::vector<signals::Signal> out;
    // One signal per scene at most, so this is enough for the whole result.
    out.reserve(work.scenes.size());
    scenePurpose(work, out);
    return out;
}

std::vector<signals::Signal> Engine::checkPacingAndDensity(const story::StoryGraph& graph,
                                                           const story::Scope* scope) const {
    // Builds the work for this one group, then uses the same private method as analyzeStory, so
    // both entry points apply the same rules.
    const auto work = SceneWork::of(graph.story, scope);
    std::vector<signals::Signal> out;
    pacingAndDensity(work, out);
    return out;
}

// Only "unclear" and "mixed" produce a signal; the other three purposes count as a clear scene and
// pass silently.
void Engine::scenePurpose(const SceneWork& work, std::vector<signals::Signal>& out) const {
    for (std::size_t i = 0; i < work.scenes.size(); ++i) {
        const story::Scene* s = work.scenes[i];
        // Entry i of counts belongs to entry i of scenes. The binding goes by position, so
        // changing the member order of the counts type would swap dialogue and action here.
        const auto [d, a] = work.counts[i];
        const std::string& title = s->DisplayTitle();
        const std::string_view purpose = classifyScenePurpose(title, d, a);
        if (purpose == "unclear") {
            std::string msg =
                d + a > 0 ? fmt::format("Scene '{}' has unclear purpose - consider clarifying whether this scene serves "
                                        "action, exposition, or character development (dialogue: {} lines, action: "
                                        "{} lines)",
                                        title, d, a)
                          : fmt::format("Scene '{}' has no clear purpose - scene appears empty or lacks content", title);
            out.push_back(makeSignal("low", "scene-purpose", "scene", {s->id}, std::move(msg)));
        } else if (purpose == "mixed") {
            // The text names action before dialogue, so the arguments are `a`, then `d`, the
            // reverse of the unclear message.
            out.push_back(makeSignal(
                "medium", "scene-purpose", "scene", {s->id},
                fmt::format("Scene '{}' has mixed purpose - scene contains both action ({} lines) and dialogue ({} "
                            "lines), which may dilute its effectiveness. Consider focusing the scene on a single "
                            "primary purpose",
                            title, a, d)));
        }
    }
}

// Length and density are judged independently, and the length signal comes first when a scene gets
// both.
void Engine::pacingAndDensity(const SceneWork& work, std::vector<signals::Signal>& out) const {
    for (std::size_t i = 0; i < work.scenes.size(); ++i) {
        const story::Scene* s = work.scenes[i];
        const std::string& title = s->DisplayTitle();
        // The scene's own line count, not the sum of dialogue and action: a scene can have 2 lines
        // here and 6 content lines below.
        const long long lines = s->lineCount;
        // A count of 0 matches neither branch, so such a scene gets no length signal.
        if (lines > kVeryLongLines) {
            out.push_back(makeSignal("high", "pacing", "scene", {s->id},
                                     fmt::format("Scene '{}' is very long ({} total lines) - consider breaking into "
                                                 "multiple scenes or tightening pacing to maintain reader engagement",
                                                 title, lines)));
        } else if (lines >= 1 && lines <= kVeryShortLines) {
            out.push_back(makeSignal("low", "pacing", "scene", {s->id},
                                     fmt::format("Scene '{}' is very short ({} total lines) - consider expanding to "
                                                 "provide more context or combining with adjacent scenes",
                                                 title, lines)));
        }

        const auto [d, a] = work.counts[i];
        const long long total = d + a;
        // Without content there is no share to compute. Only the density part is skipped; a length
        // signal has already been added.
        if (total == 0) continue;
        const double share = percentOf(d, total);
        // The unrounded share is compared, and exactly 80, as with 4 of 5, gives no signal. 5 of 6
        // is 83.3 and does.
        if (share > kHighDensityShare) {
            out.push_back(makeSignal("medium", "pacing", "scene", {s->id},
                                     fmt::format("Scene '{}' has high dialogue density ({}% dialogue, {} dialogue "
                                                 "lines / {} total content lines) - consider adding more action or "
                                                 "visual elements to balance pacing",
                                                 title, formatOneDecimal(share), d, total)));
        } else if (share < kLowDensityShare && d >= 1) {
            // Needs at least one dialogue line: 1 of 6 is 16.7% and is reported, while a scene of
            // pure action, 0 of 6, is left alone.
            out.push_back(makeSignal("low", "pacing", "scene", {s->id},
                                     fmt::format("Scene '{}' has low dialogue density ({}% dialogue, {} dialogue "
                                                 "lines / {} total content lines) - consider adding more dialogue to "
                                                 "enhance character voice and interaction",
                                                 title, formatOneDecimal(share), d, total)));
        }
    }
}

}  // namespace rule
