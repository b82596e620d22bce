#include "fountain/id_carry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "fountain/aliases.h"

namespace fountain {
namespace {

using Key = std::uint64_t;

Key fnv(std::string_view s, Key h = 1469598103934665603ULL) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// What an element says, whoever says it: a renamed speaker keeps the match.
Key elementKey(const story::SceneElement& e) { return fnv(e.text, fnv("\x1f", fnv(e.type))); }


// A text found in more old scenes than this says nothing about which one a scene was.
constexpr std::size_t kCommonText = 8;
// The largest gap between matched scenes searched for a lone pair of leftovers.
constexpr int kWidestGap = 64;

struct SceneInfo {
    std::vector<Key> keys;  // distinct element keys, sorted
    std::string heading;    // canonical slugline
    std::string number;     // "#12A#" scene number, when any
};

std::vector<SceneInfo> sceneInfo(const story::Story& st, const story::SourceMap& src) {
    std::unordered_map<std::string_view, std::string_view> numbers;
    for (const auto& s : src.scenes)
        if (!s.number.empty()) numbers.emplace(s.id, s.number);
    std::vector<SceneInfo> out;
    out.reserve(st.scenes.size());
    for (const auto& s : st.scenes) {
        SceneInfo& si = out.emplace_back();
        si.keys.reserve(s.elements.size());
        for (const auto& e : s.elements) si.keys.push_back(elementKey(e));
        std::sort(si.keys.begin(), si.keys.end());
        si.keys.erase(std::unique(si.keys.begin(), si.keys.end()), si.keys.end());
        si.heading = CanonicalName(s.slugline);
        if (auto it = numbers.find(s.id); it != numbers.end()) si.number = std::string(it->second);
    }
    return out;
}

std::size_t sharedKeys(const SceneInfo& a, const SceneInfo& b) {
    std::size_t n = 0;
    auto i = a.keys.begin(), j = b.keys.begin();
    while (i != a.keys.end() && j != b.keys.end()) {
        if (*i < *j) ++i;
        else if (*j < *i) ++j;
        else ++n, ++i, ++j;
    }
    return n;
}

double contentScore(std::size_t shared, const SceneInfo& a, const SceneInfo& b) {
    const std::size_t most = std::max(a.keys.size(), b.keys.size());
    return most == 0 ? 0 : double(shared) / double(most);
}

// For each new scene, the index of the old scene it continues (-1: a new scene).
std::vector<int> matchScenes(const std::vector<SceneInfo>& now, const std::vector<SceneInfo>& old) {
    const int nNew = int(now.size()), nOld = int(old.size());
    std::vector<int> oldOf(std::size_t(nNew), -1);
    std::vector<int> newOf(std::size_t(nOld), -1);
    if (nOld == 0) return oldOf;

    std::unordered_map<Key, std::vector<int>> postings;
    std::unordered_map<std::string_view, std::vector<int>> byHeading, byNumber;
    for (int j = 0; j < nOld; ++j) {
        for (Key k : old[std::size_t(j)].keys) postings[k].push_back(j);
        byHeading[old[std::size_t(j)].heading].push_back(j);
        if (!old[std::size_t(j)].number.empty()) byNumber[old[std::size_t(j)].number].push_back(j);
    }
    auto distance = [&](int i, int j) { return std::fabs((i + 0.5) / nNew - (j + 0.5) / nOld); };

    // By content (and a declared scene number): the best pairs first.
    struct Candidate {
        double score, dist;
        int i, j;
    };
    std::vector<Candidate> cands;
    std::unordered_map<int, std::size_t> shared;
    for (int i = 0; i < nNew; ++i) {
        const SceneInfo& a = now[std::size_t(i)];
        shared.clear();
        for (Key k : a.keys) {
            auto p = postings.find(k);
            if (p == postings.end() || p->second.size() > kCommonText) continue;
            for (int j : p->second) ++shared[j];
        }
        if (!a.number.empty())
            if (auto it = byNumber.find(a.number); it != byNumber.end())
                for (int j : it->second) shared.try_emplace(j, 0);
        for (auto [j, n] : shared) {
            const SceneInfo& b = old[std::size_t(j)];
            const double content = contentScore(n, a, b);
            const bool sameNumber = !a.number.empty() && a.number == b.number;
            if (content < 0.5 && !sameNumber) continue;
            cands.push_back({content + (a.heading == b.heading ? 0.5 : 0) + (sameNumber ? 1 : 0), distance(i, j), i, j});
        }
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
        if (x.score != y.score) return x.score > y.score;
        if (x.dist != y.dist) return x.dist < y.dist;
        return x.i != y.i ? x.i < y.i : x.j < y.j;
    });
    for (const auto& c : cands) {
        if (oldOf[std::size_t(c.i)] >= 0 || newOf[std::size_t(c.j)] >= 0) continue;
        oldOf[std::size_t(c.i)] = c.j;
        newOf[std::size_t(c.j)] = c.i;
    }

    // By place: a scene left over between two matched ones takes an old scene
    // left over in the same place with its heading, or the only one there when
    // they share some text.
    std::vector<int> nextMatched(std::size_t(nNew) + 1, nOld);
    for (int i = nNew - 1; i >= 0; --i)
        nextMatched[std::size_t(i)] = oldOf[std::size_t(i)] >= 0 ? oldOf[std::size_t(i)] : nextMatched[std::size_t(i) + 1];
    int lastOld = -1;
    for (int i = 0; i < nNew; ++i) {
        if (oldOf[std::size_t(i)] >= 0) {
            lastOld = oldOf[std::size_t(i)];
            continue;
        }
        const int hi = nextMatched[std::size_t(i) + 1];
        if (lastOld + 1 >= hi) continue;
        const SceneInfo& a = now[std::size_t(i)];
        int pick = -1;
        if (auto it = byHeading.find(a.heading); it != byHeading.end()) {
            const auto& js = it->second;
            for (auto p = std::upper_bound(js.begin(), js.end(), lastOld); p != js.end() && *p < hi; ++p)
                if (newOf[std::size_t(*p)] < 0) {
                    pick = *p;
                    break;
                }
        }
        if (pick < 0 && hi - lastOld - 1 <= kWidestGap) {
            int leftOld = -1, count = 0;
            for (int j = lastOld + 1; j < hi; ++j)
                if (newOf[std::size_t(j)] < 0) leftOld = j, ++count;
            int leftNew = 0;
            for (int k = i; k < nNew && (oldOf[std::size_t(k)] < 0); ++k) ++leftNew;
            if (count == 1 && leftNew == 1 && sharedKeys(a, old[std::size_t(leftOld)]) > 0) pick = leftOld;
        }
        if (pick >= 0) {
            oldOf[std::size_t(i)] = pick;
            newOf[std::size_t(pick)] = i;
            lastOld = pick;
        }
    }
    return oldOf;
}

// For each element of a new scene, the index of the element of its old scene it continues (-1: new).
std::vector<int> matchElements(const story::Scene& now, const story::Scene& old) {
    const int nNew = int(now.elements.size()), nOld = int(old.elements.size());
    std::vector<int> oldOf(std::size_t(nNew), -1);
    std::vector<bool> used(std::size_t(nOld), false);
    std::unordered_map<Key, std::deque<int>> byKey;
    for (int j = 0; j < nOld; ++j) byKey[elementKey(old.elements[std::size_t(j)])].push_back(j);
    for (int k = 0; k < nNew; ++k) {
        auto it = byKey.find(elementKey(now.elements[std::size_t(k)]));
        if (it == byKey.end() || it->second.empty()) continue;
        const int j = it->second.front();
        it->second.pop_front();
        oldOf[std::size_t(k)] = j;
        used[std::size_t(j)] = true;
    }
    // An edited element: the first old one of its type left over between its matched neighbours.
    for (int k = 0; k < nNew; ++k) {
        if (oldOf[std::size_t(k)] >= 0) continue;
        int lo = -1, hi = nOld;
        for (int p = k - 1; p >= 0; --p)
            if (oldOf[std::size_t(p)] >= 0) {
                lo = oldOf[std::size_t(p)];
                break;
            }
        for (int p = k + 1; p < nNew; ++p)
            if (oldOf[std::size_t(p)] >= 0) {
                hi = oldOf[std::size_t(p)];
                break;
            }
        for (int j = lo + 1; j < hi; ++j)
            if (!used[std::size_t(j)] && old.elements[std::size_t(j)].type == now.elements[std::size_t(k)].type) {
                oldOf[std::size_t(k)] = j;
                used[std::size_t(j)] = true;
                break;
            }
    }
    return oldOf;
}

// `id`, or the first of id-2, id-3, ... that is free; the one returned is taken.
std::string claimFree(const std::string& id, std::unordered_set<std::string>& taken, const std::set<std::string>& retired) {
    auto free = [&](const std::string& c) { return !taken.count(c) && !retired.count(c); };
    std::string pick = id;
    for (int n = 2; !free(pick); ++n) pick = id + "-" + std::to_string(n);
    taken.insert(pick);
    return pick;
}

template <typename Map>
void remap(std::string& id, const Map& m) {
    if (auto it = m.find(id); it != m.end()) id = it->second;
}

}  // namespace

void CarryIds(const story::StoryGraph& before, const story::SourceMap& beforeSource, BuildResult& now) {
    story::Story& st = now.graph.story;
    const story::Story& was = before.story;
    std::set<std::string> retired(beforeSource.retiredIds.begin(), beforeSource.retiredIds.end());

    auto oldOf = matchScenes(sceneInfo(st, now.source), sceneInfo(was, beforeSource));
    // An old story edited by hand may repeat an id: it is carried once.
    {
        std::unordered_set<std::string_view> carried;
        for (int& j : oldOf)
            if (j >= 0 && !carried.insert(was.scenes[std::size_t(j)].id).second) j = -1;
    }
    std::vector<bool> oldSceneKept(was.scenes.size(), false);
    for (int j : oldOf)
        if (j >= 0) oldSceneKept[std::size_t(j)] = true;
    for (std::size_t j = 0; j < was.scenes.size(); ++j) {
        if (oldSceneKept[j]) continue;
        retired.insert(was.scenes[j].id);
        for (const auto& e : was.scenes[j].elements) retired.insert(e.id);
    }

    // Scene ids: the carried ones first, so a new scene never takes one of them.
    std::unordered_map<std::string, std::string> sceneIds, charIds;
    std::vector<std::string> elementIds;  // the final id of every element, in script order
    std::unordered_set<std::string> takenScenes, takenElements;
    for (std::size_t i = 0; i < st.scenes.size(); ++i)
        if (oldOf[i] >= 0) takenScenes.insert(was.scenes[std::size_t(oldOf[i])].id);
    // Votes of matched lines: a new speaker -> the old speakers of the same lines.
    std::unordered_map<std::string, std::map<std::string, int>> votes;
    std::vector<std::size_t> fresh;  // new elements, by their place in elementIds
    for (std::size_t i = 0; i < st.scenes.size(); ++i) {
        story::Scene& sc = st.scenes[i];
        const std::string natural = sc.id;
        const std::string final = oldOf[i] >= 0 ? was.scenes[std::size_t(oldOf[i])].id : claimFree(natural, takenScenes, retired);
        sceneIds[natural] = final;
        std::vector<int> elOld(sc.elements.size(), -1);
        if (oldOf[i] >= 0) {
            const story::Scene& ws = was.scenes[std::size_t(oldOf[i])];
            elOld = matchElements(sc, ws);
            std::vector<bool> kept(ws.elements.size(), false);
            for (std::size_t k = 0; k < sc.elements.size(); ++k) {
                if (elOld[k] < 0) continue;
                const auto& we = ws.elements[std::size_t(elOld[k])];
                if (takenElements.count(we.id)) {
                    elOld[k] = -1;  // a repeated old id is carried once
                    continue;
                }
                kept[std::size_t(elOld[k])] = true;
                takenElements.insert(we.id);
                if (!sc.elements[k].characterId.empty() && !we.characterId.empty())
                    ++votes[sc.elements[k].characterId][we.characterId];
            }
            for (std::size_t j = 0; j < ws.elements.size(); ++j)
                if (!kept[j]) retired.insert(ws.elements[j].id);
        }
        for (std::size_t k = 0; k < sc.elements.size(); ++k) {
            auto& e = sc.elements[k];
            if (elOld[k] >= 0) {
                elementIds.push_back(was.scenes[std::size_t(oldOf[i])].elements[std::size_t(elOld[k])].id);
                continue;
            }
            // A new element keeps its own part of the id under its scene's final id.
            const std::string suffix = e.id.starts_with(natural) ? e.id.substr(natural.size()) : "-" + e.id;
            fresh.push_back(elementIds.size());
            elementIds.push_back(final + suffix);
        }
    }
    // New elements claim their ids once every carried one is known.
    for (std::size_t n : fresh) elementIds[n] = claimFree(elementIds[n], takenElements, retired);

    // Characters: by name, then by the lines they speak.
    std::unordered_map<std::string, std::string> oldByName;
    for (const auto& c : was.characters) oldByName.emplace(CanonicalName(c.name), c.id);
    std::unordered_set<std::string> oldTaken, takenChars;
    std::vector<const story::Character*> unmatched;
    for (const auto& c : st.characters) {
        auto it = oldByName.find(CanonicalName(c.name));
        if (it != oldByName.end() && !oldTaken.count(it->second)) {
            charIds[c.id] = it->second;
            oldTaken.insert(it->second);
            takenChars.insert(it->second);
        } else {
            unmatched.push_back(&c);
        }
    }
    std::vector<const story::Character*> newCast;
    for (const auto* c : unmatched) {
        std::string best;
        int bestVotes = 0;
        if (auto v = votes.find(c->id); v != votes.end())
            for (const auto& [oldId, n] : v->second)
                if (n > bestVotes && !oldTaken.count(oldId)) best = oldId, bestVotes = n;
        if (!best.empty()) {
            charIds[c->id] = best;
            oldTaken.insert(best);
            takenChars.insert(best);
        } else {
            newCast.push_back(c);
        }
    }
    for (const auto* c : newCast) charIds[c->id] = claimFree(c->id, takenChars, {});

    // Every reference follows. The source map lists the elements in the
    // story's order; one that does not is matched by id.
    story::SourceMap& src = now.source;
    std::unordered_map<std::string, std::string> byNatural;
    const bool sameOrder = src.elements.size() == elementIds.size();
    std::size_t n = 0;
    for (auto& sc : st.scenes) {
        remap(sc.id, sceneIds);
        for (auto& c : sc.characters) remap(c, charIds);
        for (auto& e : sc.elements) {
            if (sameOrder && src.elements[n].id == e.id) src.elements[n].id = elementIds[n];
            else byNatural[e.id] = elementIds[n];
            e.id = std::move(elementIds[n++]);
            remap(e.characterId, charIds);
        }
    }
    for (auto& c : st.characters) {
        remap(c.id, charIds);
        for (auto& s : c.scenes) remap(s, sceneIds);
    }
    for (auto& l : st.locations)
        for (auto& s : l.scenes) remap(s, sceneIds);
    for (auto& s : src.scenes) remap(s.id, sceneIds);
    for (auto& e : src.elements) {
        if (!byNatural.empty()) remap(e.id, byNatural);
        remap(e.sceneId, sceneIds);
    }
    for (auto& c : src.characters) remap(c.id, charIds);
    for (auto& [cue, id] : src.aliases) remap(id, charIds);
    // An id in use again (a scene given back its old id) is not retired.
    for (const auto& s : st.scenes) {
        retired.erase(s.id);
        for (const auto& e : s.elements) retired.erase(e.id);
    }
    src.retiredIds.assign(retired.begin(), retired.end());
}

}  // namespace fountain
