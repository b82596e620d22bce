// The character-consistency group: required fields, duplicate identifiers and
// names, capitalisation variations, contradictory traits and relationships
// that the two sides describe differently. Every signal has the scope kind
// "character". Maps are walked in sorted key order so runs repeat exactly.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "rule/engine.h"
#include "rule/select.h"
#include "rule/text.h"

namespace rule {

namespace {


// Both directions of each contradictory pair, on lower-cased trait names.
const std::unordered_map<std::string_view, std::string_view>& traitOpposites() {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"brave", "cowardly"}, {"cowardly", "brave"},    {"honest", "deceitful"}, {"deceitful", "honest"},
        {"kind", "cruel"},     {"cruel", "kind"},        {"loyal", "treacherous"}, {"treacherous", "loyal"},
        {"calm", "aggressive"}, {"aggressive", "calm"},  {"wise", "foolish"},     {"foolish", "wise"},
    };
    return table;
}

// Relationship kinds whose other side is expected to differ.
bool isAsymmetric(std::string_view type) {
    return type == "parent" || type == "child" || type == "mentor" || type == "student" || type == "boss" ||
           type == "employee";
}

}  // namespace

std::vector<signals::Signal> Engine::checkCharacterConsistency(const story::StoryGraph& graph,
                                                               const story::Scope* scope) const {
    const auto chars = charactersUnderReview(graph.story, scope);
    std::vector<signals::Signal> out;

    // 1. Required fields, in story order; the identifier check first.
    for (const auto* c : chars) {
        if (c->id.empty())
            out.push_back(makeSignal("high", kCharacter, kCharacter, {c->id}, "Character is missing required ID field"));
        if (c->name.empty())
            out.push_back(makeSignal("medium", kCharacter, kCharacter, {c->id}, "Character is missing name"));
    }

    // 2. Duplicate identifiers: one signal per identifier seen more than once.
    {
        std::unordered_map<std::string_view, int> count;
        count.reserve(chars.size());
        for (const auto* c : chars)
            if (!c->id.empty()) ++count[c->id];
        std::vector<std::string_view> dups;
        for (const auto& [id, n] : count)
            if (n > 1) dups.push_back(id);
        std::sort(dups.begin(), dups.end());
        for (auto id : dups)
            out.push_back(makeSignal("high", kCharacter, kCharacter, {std::string(id)},
                                     "Duplicate character ID found: " + std::string(id)));
    }

    // 3. Duplicate names: characters sharing one exact name, identifiers in story order.
    {
        std::unordered_map<std::string_view, std::vector<std::string>> byName;
        byName.reserve(chars.size());
        for (const auto* c : chars)
            if (!c->name.empty()) byName[c->name].push_back(c->id);
        std::vector<std::string_view> shared;
        for (const auto& [name, ids] : byName)
            if (ids.size() > 1) shared.push_back(name);
        std::sort(shared.begin(), shared.end());
        for (auto name : shared)
            out.push_back(makeSignal("medium", kCharacter, kCharacter, std::move(byName[name]),
                                     "Multiple characters share the same name '" + std::string(name) +
                                         "' - verify these are intended duplicates or rename for clarity"));
    }

    // 4. Capitalisation variations: one lower-cased form written in two or
    //    more distinct ways. Identical spellings count once.
    {
        struct Form {
            std::set<std::string_view> spellings;
            std::vector<std::string> ids;  // every character with this form, story order
        };
        std::unordered_map<std::string, Form> forms;
        forms.reserve(chars.size());
        for (const auto* c : chars) {
            if (c->name.empty()) continue;
            Form& f = forms[asciiLowerRepairingUtf8(c->name)];
            f.spellings.insert(c->name);
            f.ids.push_back(c->id);
        }
        std::vector<const std::string*> varied;
        for (const auto& [lower, f] : forms)
            if (f.spellings.size() > 1) varied.push_back(&lower);
        std::sort(varied.begin(), varied.end(), [](const auto* a, const auto* b) { return *a < *b; });
        for (const auto* lower : varied)
            out.push_back(makeSignal(
                "low", kCharacter, kCharacter, std::move(forms[*lower].ids),
                "Character name has inconsistent capitalization variations - verify these refer to the same character"));
    }

    // 5. Contradictory traits: at most one signal per character; trait names
    //    are walked in sorted order, so the first pair found is repeatable.
    {
        const auto& opposites = traitOpposites();
        for (const auto* c : chars) {
            if (c->id.empty() || c->traits.empty()) continue;
            std::vector<std::string> lowered;
            lowered.reserve(c->traits.size());
            for (const auto& [trait, value] : c->traits) lowered.push_back(asciiLowerRepairingUtf8(trait));
            const std::set<std::string_view> present(lowered.begin(), lowered.end());
            std::size_t k = 0;
            for (const auto& [trait, value] : c->traits) {
                const auto it = opposites.find(lowered[k++]);
                if (it == opposites.end() || !present.contains(it->second)) continue;
                out.push_back(makeSignal("medium", kCharacter, kCharacter, {c->id},
                                         "Character has contradictory traits: '" + trait + "' and '" +
                                             std::string(it->second) + "'"));
                break;
            }
        }
    }

    // 6. Relationship consistency: A and B name each other with different
    //    kinds, and A's kind is not one that expects a different answer. Each
    //    pair is reported once, from the side met first in id order.
    {
        std::map<std::string_view, const std::map<std::string, std::string>*> rels;
        for (const auto* c : chars)
            if (!c->id.empty() && !c->relationships.empty()) rels[c->id] = &c->relationships;
        std::set<std::pair<std::string_view, std::string_view>> reported;
        for (const auto& [a, aRels] : rels) {
            for (const auto& [b, typeAB] : *aRels) {
                const auto bIt = rels.find(b);
                if (bIt == rels.end()) continue;
                const auto back = bIt->second->find(std::string(a));
                if (back == bIt->second->end()) continue;
                const std::string& typeBA = back->second;
                if (reported.contains({a, bIt->first}) || isAsymmetric(typeAB) || typeAB == typeBA) continue;
                reported.insert({a, bIt->first});
                reported.insert({bIt->first, a});
                out.push_back(makeSignal("medium", "relationships", kCharacter, {std::string(a), b},
                                         "Relationship inconsistency: " + std::string(a) + " has '" + typeAB +
                                             "' relationship with " + b + ", but " + b + " has '" + typeBA +
                                             "' relationship with " + std::string(a)));
            }
        }
    }
    return out;
}

}  // namespace rule
