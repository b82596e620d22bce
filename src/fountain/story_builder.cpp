#include "fountain/story_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

namespace fountain {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlnum(char c) { return isLower(c) || isUpper(c) || (c >= '0' && c <= '9'); }
char toUpper(char c) { return isLower(c) ? char(c - 'a' + 'A') : c; }
char toLower(char c) { return isUpper(c) ? char(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Upper case with white space runs collapsed: the key that identifies a name.
std::string canonical(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : trim(s)) {
        if (isSpace(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(toUpper(c));
    }
    return out;
}

// 64-bit FNV-1a: ids must be the same on every machine and every run.
std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}
// The last `digits` hexadecimal digits of `h`.
std::string hex(std::uint64_t h, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(std::size_t(digits), '0');
    for (int i = digits - 1; i >= 0; --i, h >>= 4) out[std::size_t(i)] = kDigits[h & 15];
    return out;
}

// "MAREN HOLT" -> "Maren Holt", "O'BRIEN" -> "O'Brien"; names already in mixed case stay.
std::string displayName(std::string_view name) {
    bool anyLower = false;
    for (char c : name) anyLower = anyLower || isLower(c);
    if (anyLower) return std::string(name);
    std::string out(name);
    bool wordStart = true;
    std::size_t wordLen = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (!isAlnum(c) && static_cast<unsigned char>(c) < 0x80) {
            // "O'B": a letter after a one-letter prefix and an apostrophe starts a word.
            wordStart = c == ' ' || c == '-' || c == '(' || c == '/' || (c == '\'' && wordLen == 1);
            if (c == ' ' || c == '-' || c == '(' || c == '/') wordLen = 0;
            continue;
        }
        out[i] = wordStart ? c : toLower(c);
        wordStart = false;
        ++wordLen;
    }
    return out;
}

int countWords(std::string_view s) {
    int n = 0;
    bool in = false;
    for (char c : s) {
        if (isSpace(c)) {
            in = false;
        } else if (!in) {
            in = true;
            ++n;
        }
    }
    return n;
}

// Printed lines an element takes on a screenplay page (plus the blank line after it).
int pageLines(Kind k, std::string_view text) {
    int width = 60;
    if (k == Kind::Dialogue || k == Kind::Lyrics) width = 35;
    else if (k == Kind::Parenthetical) width = 25;
    int lines = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const int len = int(nl - pos);
        lines += len == 0 ? 1 : (len + width - 1) / width;
        if (nl == text.size()) break;
        pos = nl + 1;
    }
    return lines + (k == Kind::Parenthetical || k == Kind::Dialogue ? 0 : 1);
}
constexpr int kLinesPerPage = 55;

struct HeadingParts {
    std::string prefix;    // "INT", "EXT", "INT/EXT", "EST"; empty for forced headings
    std::string location;  // "LIGHTHOUSE GALLERY"
    std::string timeOfDay; // "DUSK"
};

HeadingParts splitHeading(std::string_view text, bool forced) {
    HeadingParts h;
    std::string_view rest = trim(text);
    if (!forced) {
        std::size_t i = 0;
        while (i < rest.size() && rest[i] != '.' && rest[i] != ' ' && rest[i] != '\t') ++i;
        std::string p;
        for (char c : rest.substr(0, i)) p.push_back(toUpper(c));
        // "INT./EXT." keeps going after its first dot.
        if (p == "INT" && rest.substr(i).starts_with("./EXT")) {
            p = "INT/EXT";
            i += 5;
        }
        if (p == "I/E" || p == "E/I" || p == "INT./EXT" || p == "INT/EXT") p = "INT/EXT";
        h.prefix = p;
        rest = rest.substr(i);
        while (!rest.empty() && (rest.front() == '.' || isSpace(rest.front()))) rest.remove_prefix(1);
    }
    // The time of day follows the last dash that stands between spaces.
    std::size_t cut = std::string_view::npos, cutLen = 0;
    for (std::string_view dash : {" - ", " \xE2\x80\x93 ", " \xE2\x80\x94 "}) {
        const auto p = rest.rfind(dash);
        if (p != std::string_view::npos && (cut == std::string_view::npos || p > cut)) cut = p, cutLen = dash.size();
    }
    if (cut != std::string_view::npos) {
        h.timeOfDay = std::string(trim(rest.substr(cut + cutLen)));
        rest = trim(rest.substr(0, cut));
    }
    h.location = std::string(trim(rest));
    return h;
}

std::string locationKind(const std::string& prefix) {
    if (prefix == "INT") return "interior";
    if (prefix == "EXT") return "exterior";
    if (prefix == "INT/EXT") return "interior/exterior";
    if (prefix == "EST") return "establishing";
    return "";
}

// Hands out ids, adding "-2", "-3" when two names make the same slug.
class IdSet {
public:
    std::string claim(std::string id) {
        if (used_.insert(id).second) return id;
        for (int n = 2;; ++n) {
            auto alt = id + "-" + std::to_string(n);
            if (used_.insert(alt).second) return alt;
        }
    }

private:
    std::unordered_set<std::string> used_;
};

std::string entityId(std::string_view prefix, std::string_view name, IdSet& ids) {
    std::string slug = slugify(name);
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    // Names outside ASCII keep a hash so that different names stay apart.
    if (slug.empty() || !ascii) slug += (slug.empty() ? "" : "-") + hex(fnv1a(canonical(name)), 8);
    return ids.claim(std::string(prefix) + slug);
}

struct CharacterWork {
    std::string canonicalName;
    std::string display;
    std::vector<std::string> spellings;  // cue names as written, when they differ from the display name
    std::int64_t dialogueLines = 0, words = 0;
    std::vector<std::string> scenes;
    std::size_t index = 0;  // in the story's character list
};

}  // namespace

std::string slugify(std::string_view s, std::size_t maxLen) {
    std::string out;
    bool dash = false;
    for (char c : s) {
        if (isAlnum(c)) {
            if (dash && !out.empty()) out.push_back('-');
            dash = false;
            out.push_back(toLower(c));
            if (out.size() >= maxLen) break;
        } else {
            dash = true;
        }
    }
    return out;
}

core::Result<BuildResult> BuildStory(const Document& doc, const BuildOptions& opts) {
    bool anyHeading = false;
    for (const auto& e : doc.elements) anyHeading = anyHeading || e.kind == Kind::SceneHeading;
    if (!anyHeading)
        return core::fail(std::string("no scene heading found (a screenplay needs at least one line such as \"INT. KITCHEN - NIGHT\")"));

    BuildResult res;
    story::Story& st = res.graph.story;
    res.graph.schemaVersion = "1.0.0";
    std::string title = doc.titleValue("title");
    if (auto nl = title.find('\n'); nl != std::string::npos) title = title.substr(0, nl);
    st.title = title.empty() ? opts.fallbackTitle : title;
    const std::string storySlug = slugify(st.title);
    st.id = "story-" + (storySlug.empty() ? hex(fnv1a(st.title), 12) : storySlug);
    st.scenes.present = st.characters.present = st.locations.present = true;

    // Pass 1: the cast. Cue names (extensions dropped) in order of first appearance.
    std::vector<std::string> cueOrder;
    std::unordered_map<std::string, std::string> firstSpelling;  // canonical -> as written
    for (const auto& e : doc.elements) {
        if (e.kind != Kind::Character || e.name.empty()) continue;
        auto key = canonical(e.name);
        if (firstSpelling.emplace(key, e.name).second) cueOrder.push_back(key);
    }
    std::unordered_map<std::string, std::string> mergeInto;  // short cue -> longer name
    if (opts.consolidate) {
        for (const auto& shortName : cueOrder) {
            if (shortName.find(' ') != std::string::npos) continue;
            std::string target;
            int matches = 0;
            for (const auto& longName : cueOrder) {
                if (longName.find(' ') == std::string::npos) continue;
                const auto first = longName.substr(0, longName.find(' '));
                const auto last = longName.substr(longName.rfind(' ') + 1);
                if (first == shortName || last == shortName) {
                    target = longName;
                    ++matches;
                }
            }
            if (matches == 1) mergeInto[shortName] = target;
        }
    }
    auto resolveCue = [&](const std::string& key) -> const std::string& {
        auto it = mergeInto.find(key);
        return it == mergeInto.end() ? key : it->second;
    };

    IdSet ids;
    std::unordered_map<std::string, std::string> charIdByKey;
    std::unordered_map<std::string, CharacterWork> cast;  // by character id
    std::vector<std::string> castOrder;
    std::unordered_map<std::string, std::pair<CharacterWork*, std::string>> byCue;  // cue as written -> character, id
    auto characterFor = [&](const std::string& cueName) -> CharacterWork& {
        // A copy: resolveCue hands back its argument, a temporary here, when the cue is not merged.
        const std::string key = resolveCue(canonical(cueName));
        auto it = charIdByKey.find(key);
        if (it == charIdByKey.end()) {
            const std::string& written = firstSpelling.count(key) ? firstSpelling[key] : cueName;
            auto id = entityId("char-", key, ids);
            it = charIdByKey.emplace(key, id).first;
            CharacterWork w;
            w.canonicalName = key;
            w.display = displayName(written);
            castOrder.push_back(id);
            cast.emplace(id, std::move(w));
        }
        auto& w = cast[it->second];
        if (cueName != w.display && std::find(w.spellings.begin(), w.spellings.end(), cueName) == w.spellings.end())
            w.spellings.push_back(cueName);
        return w;
    };

    std::unordered_map<std::string, std::string> locIdByKey;
    std::unordered_map<std::string, story::Location> locs;
    std::vector<std::string> locOrder;
    std::unordered_map<std::string, int> headingSeen;

    std::vector<const Element*> pending;  // elements before the first heading
    std::string section, pendingSynopsis;
    bool actOpen = false;
    bool afterSection = false;  // a synopsis right after a section describes what follows
    int cumLines = 0;  // printed lines so far
    int sceneStartLines = 0;
    std::unordered_map<std::uint64_t, int> elementSeen;  // same type, speaker and text seen before in the scene
    std::string speakerId;
    std::int64_t totalDialogue = 0;

    auto finishScene = [&]() {
        if (st.scenes.empty()) return;
        story::Scene& sc = st.scenes.items.back();
        const int lines = std::max(1, cumLines - sceneStartLines);
        sc.pageStart = sceneStartLines / kLinesPerPage + 1;
        sc.pageEnd = std::max(cumLines - 1, sceneStartLines) / kLinesPerPage + 1;
        sc.pageCount = std::max(1.0, std::round(double(lines) / kLinesPerPage * 8)) / 8;
        sc.duration = std::int64_t(std::llround(sc.pageCount * 60));
    };

    auto addElement = [&](story::Scene& sc, const Element& e) {
        std::string type(kindName(e.kind));
        std::string charId;
        if ((e.kind == Kind::Dialogue || e.kind == Kind::Parenthetical || e.kind == Kind::Lyrics) && !e.name.empty()) {
            auto cached = byCue.find(e.name);
            if (cached == byCue.end()) {
                auto& found = characterFor(e.name);
                cached = byCue.emplace(e.name, std::pair{&found, charIdByKey[found.canonicalName]}).first;
            }
            auto& w = *cached->second.first;
            charId = cached->second.second;
            if (e.kind != Kind::Parenthetical) {
                w.words += countWords(e.text);
                if (e.kind == Kind::Dialogue) {
                    w.dialogueLines++;
                    totalDialogue++;
                }
            }
            if (std::find(sc.characters.begin(), sc.characters.end(), charId) == sc.characters.end())
                sc.characters.push_back(charId);
            if (w.scenes.empty() || w.scenes.back() != sc.id) w.scenes.push_back(sc.id);
        }
        if (e.kind == Kind::Transition) sc.transition = e.text;
        std::uint64_t h = fnv1a(type);
        h = fnv1a("\x1f", h);
        h = fnv1a(charId, h);
        h = fnv1a("\x1f", h);
        h = fnv1a(e.text, h);
        const int occurrence = ++elementSeen[h];
        h = fnv1a("\x1f", h);
        h = fnv1a(std::to_string(occurrence), h);
        story::SceneElement el;
        el.id = sc.id + "-" + hex(h, 8);
        el.type = std::move(type);
        el.text = e.text;
        el.characterId = std::move(charId);
        el.order = std::int64_t(sc.elements.size()) + 1;
        sc.wordCount += countWords(e.text);
        sc.lineCount += e.lineCount;
        sc.elements.push_back(std::move(el));
        res.segmentCount++;
    };

    for (const auto& e : doc.elements) {
        switch (e.kind) {
            case Kind::Section:
                section = e.text;
                if (e.depth == 1) actOpen = true;
                afterSection = true;
                continue;
            case Kind::Synopsis:
                if (!st.scenes.empty() && pendingSynopsis.empty() && !afterSection) {
                    auto& syn = st.scenes.items.back().synopsis;
                    syn += syn.empty() ? e.text : "\n" + e.text;
                } else {
                    pendingSynopsis += pendingSynopsis.empty() ? e.text : "\n" + e.text;
                }
                continue;
            case Kind::PageBreak:
                cumLines = (cumLines + kLinesPerPage - 1) / kLinesPerPage * kLinesPerPage;
                continue;
            case Kind::Character:
                cumLines += 1;
                if (!st.scenes.empty()) st.scenes.items.back().lineCount += 1;
                else pending.push_back(&e);
                continue;
            case Kind::SceneHeading: {
                finishScene();
                story::Scene sc;
                sc.index = std::int64_t(st.scenes.size()) + 1;
                sc.slugline = e.text;
                const auto parts = splitHeading(e.text, e.forced);
                sc.timeOfDay = parts.timeOfDay;
                const std::string headingKey = canonical(e.text);
                const int occurrence = ++headingSeen[headingKey];
                std::string id = !e.sceneNumber.empty() ? "scene-" + slugify(e.sceneNumber) : std::string();
                if (id == "scene-") id.clear();
                if (id.empty()) id = "scene-" + hex(fnv1a(headingKey + "\x1f" + std::to_string(occurrence)), 10);
                sc.id = ids.claim(id);
                sc.type = actOpen ? "act" : "scene";
                actOpen = false;
                afterSection = false;
                sc.heading = section;
                sc.synopsis = std::move(pendingSynopsis);
                pendingSynopsis.clear();
                sc.wordCount = countWords(e.text);
                sc.lineCount = 1;
                if (!parts.location.empty()) {
                    const auto key = canonical(parts.location);
                    auto it = locIdByKey.find(key);
                    if (it == locIdByKey.end()) {
                        auto lid = entityId("loc-", key, ids);
                        it = locIdByKey.emplace(key, lid).first;
                        story::Location l;
                        l.id = lid;
                        l.name = displayName(parts.location);
                        locs.emplace(lid, std::move(l));
                        locOrder.push_back(lid);
                    }
                    sc.locationId = it->second;
                    auto& l = locs[it->second];
                    l.scenes.push_back(sc.id);
                    if (!parts.prefix.empty() &&
                        std::find(l.types.begin(), l.types.end(), parts.prefix) == l.types.end())
                        l.types.push_back(parts.prefix);
                }
                elementSeen.clear();
                sceneStartLines = cumLines;
                cumLines += 2;
                st.scenes.push_back(std::move(sc));
                story::Scene& cur = st.scenes.items.back();
                for (const Element* p : pending) {
                    if (p->kind == Kind::Character) {
                        cur.lineCount += 1;
                        continue;
                    }
                    cumLines += pageLines(p->kind, p->text);
                    addElement(cur, *p);
                }
                pending.clear();
                continue;
            }
            default:
                break;
        }
        if (st.scenes.empty()) {
            pending.push_back(&e);
            continue;
        }
        cumLines += pageLines(e.kind, e.text);
        addElement(st.scenes.items.back(), e);
    }
    finishScene();
    // Reports list scenes by title: the first line of the synopsis, else the heading.
    for (auto& sc : st.scenes) sc.title = sc.synopsis.empty() ? sc.slugline : sc.synopsis.substr(0, sc.synopsis.find('\n'));

    for (const auto& id : castOrder) {
        auto& w = cast[id];
        story::Character c;
        c.id = id;
        c.name = w.display;
        if (auto sp = w.display.find(' '); sp != std::string::npos) c.shortName = w.display.substr(0, sp);
        c.aliases = w.spellings;
        c.dialogueLines = w.dialogueLines;
        c.words = w.words;
        c.scenes = w.scenes;
        c.sceneCount = std::int64_t(w.scenes.size());
        const double share = totalDialogue > 0 ? double(w.dialogueLines) / double(totalDialogue) : 0;
        c.percentage = std::round(share * 1000) / 10;
        const double threshold = opts.mainThreshold > 1 ? opts.mainThreshold / 100 : opts.mainThreshold;
        c.isMain = share > 0 && share >= threshold;
        c.importance = c.isMain ? "main" : (c.sceneCount >= 2 || share >= threshold / 2 ? "supporting" : "minor");
        st.characters.push_back(std::move(c));
    }
    std::unordered_map<std::string, double> pagesBySceneId;
    for (const auto& sc : st.scenes) pagesBySceneId[sc.id] = sc.pageCount;
    for (const auto& id : locOrder) {
        auto& l = locs[id];
        l.sceneCount = std::int64_t(l.scenes.size());
        double pages = 0;
        for (const auto& s : l.scenes) pages += pagesBySceneId[s];
        l.pageCount = std::round(pages * 8) / 8;
        std::string kind;
        for (const auto& t : l.types) {
            auto k = locationKind(t);
            if (kind.empty()) kind = k;
            else if (kind != k) kind = "interior/exterior";
        }
        l.kind = kind;
        st.locations.push_back(std::move(l));
    }
    return res;
}

core::Result<BuildResult> ParseScreenplay(std::string_view text, const BuildOptions& opts) {
    auto doc = ParseDocument(text);
    if (!doc) return core::fail(doc.error());
    return BuildStory(*doc, opts);
}

}  // namespace fountain
