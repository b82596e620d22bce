// The dialogue-balance group, always over the whole cast: characters with no
// dialogue at all, then characters who dominate the dialogue or barely speak.
// Characters are matched by normalised name (trimmed, upper-cased), so two
// spellings of one name share one count.
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "rule/engine.h"
#include "rule/text.h"

namespace rule {

namespace {


constexpr double kDominantShare = 60;      // more than this: dominates
constexpr double kDominantHighShare = 80;  // more than this: dominates, severity high
constexpr double kMinimalShare = 5;        // less than this (with a line or more): minimal

// Adds without overflowing: absurd line counts in a story file saturate
// instead of wrapping into a negative total.
long long addSaturating(long long a, long long b) {
    long long r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<long long>::max();
    return r;
}

}  // namespace

std::vector<signals::Signal> Engine::checkDialogueBalance(const story::StoryGraph& graph,
                                                          const story::Scope* /*scope*/) const {
    const auto& chars = graph.story.characters;
    std::vector<signals::Signal> out;

    // Lines per normalised name (a later character with the same name
    // replaces the count; every character still adds to the total), sorted so
    // the distribution signals come out in name order.
    std::map<std::string, long long> counts;
    long long total = 0;
    std::vector<std::string> normalised(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto& c = chars[i];
        if (!c.name.empty() || c.dialogueLines > 0) normalised[i] = normalizeCharacterName(c.name);
        if (c.dialogueLines > 0) {
            counts[normalised[i]] = c.dialogueLines;
            total = addSaturating(total, c.dialogueLines);
        }
    }
    std::unordered_map<std::string_view, std::string_view> idByName;
    idByName.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (!chars[i].name.empty()) idByName[normalised[i]] = chars[i].id;

    // Silent characters, in story order.
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto& c = chars[i];
        if (c.name.empty() || counts.contains(normalised[i])) continue;
        out.push_back(makeSignal(
            "low", kDialogue, kCharacter, {c.id},
            fmt::format("Character '{}' has no dialogue lines - consider giving this character a voice", c.name)));
    }

    if (total <= 0) return out;
    for (const auto& [name, count] : counts) {
        const auto it = idByName.find(name);
        if (it == idByName.end() || it->second.empty()) continue;
        const double share = percentOf(count, total);
        if (share > kDominantShare) {
            out.push_back(makeSignal(
                share > kDominantHighShare ? "high" : "medium", kDialogue, kCharacter, {std::string(it->second)},
                fmt::format("Character '{}' dominates dialogue with {}% of all dialogue lines ({}/{}) - consider "
                            "balancing dialogue across characters",
                            name, formatOneDecimal(share), count, total)));
        } else if (share < kMinimalShare && count > 0) {
            out.push_back(makeSignal(
                "low", kDialogue, kCharacter, {std::string(it->second)},
                fmt::format("Character '{}' has minimal dialogue ({}% of all dialogue, {} lines) - consider giving "
                            "this character more voice",
                            name, formatOneDecimal(share), count)));
        }
    }
    return out;
}

}  // namespace rule
