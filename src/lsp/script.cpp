#include "lsp/script.h"

#include <algorithm>

#include "fountain/story_builder.h"
#include "rule/engine.h"
#include "signals/decode.h"

namespace lsp {

namespace {

// The extent of line `line`'s text without its surrounding white space.
Range lineRange(const Text& t, int line) {
    const std::string_view l = t.line(line);
    std::size_t from = 0, to = l.size();
    while (from < to && (l[from] == ' ' || l[from] == '\t')) ++from;
    while (to > from && (l[to - 1] == ' ' || l[to - 1] == '\t')) --to;
    return {{line, t.column16(line, from)}, {line, t.column16(line, to)}};
}

// The parser ends lines at "\n" only (a "\r" before it is dropped), while the
// editor also ends one at a lone "\r": such a text is parsed with those turned
// into "\n", so both count the same lines.
std::string_view parseableText(const std::string& text, std::string& copy) {
    bool lone = false;
    for (std::size_t i = text.find('\r'); i != std::string::npos && !lone; i = text.find('\r', i + 1))
        lone = i + 1 == text.size() || text[i + 1] != '\n';
    if (!lone) return text;
    copy = text;
    for (std::size_t i = 0; i < copy.size(); ++i)
        if (copy[i] == '\r' && (i + 1 == copy.size() || copy[i + 1] != '\n')) copy[i] = '\n';
    return copy;
}

// Upper case with runs of white space as one space: how names are compared.
std::string canonicalName(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    return out;
}

// The character a cue name stands for: the one of that name or spelling,
// else the one whose name holds it as a whole word (a one-word cue merged
// into a longer name).
std::string characterFor(const story::StoryGraph& g, std::string_view cueName) {
    const std::string key = canonicalName(cueName);
    for (const auto& c : g.story.characters) {
        if (canonicalName(c.name) == key) return c.id;
        for (const auto& a : c.aliases)
            if (canonicalName(a) == key) return c.id;
    }
    for (const auto& c : g.story.characters) {
        const std::string name = " " + canonicalName(c.name) + " ";
        if (name.find(" " + key + " ") != std::string::npos) return c.id;
    }
    return {};
}

const rule::Engine& engine() {
    static const rule::Engine e;
    return e;
}

}  // namespace

const story::Scene* Script::scene(std::string_view id) const {
    for (const auto& s : scenes)
        if (s.id == id) return &graph.story.scenes[s.index];
    return nullptr;
}

const story::Character* Script::character(std::string_view id) const {
    for (const auto& c : graph.story.characters)
        if (c.id == id) return &c;
    return nullptr;
}

std::optional<Range> Script::rangeOf(std::string_view scopeKind, std::string_view id) const {
    if (scopeKind == "scene") {
        for (const auto& s : scenes)
            if (s.id == id) return s.heading;
    } else if (scopeKind == "character") {
        for (const auto& c : cues)
            if (c.characterId == id) return c.range;
    } else if (scopeKind == "location") {
        for (const auto& s : scenes)
            if (graph.story.scenes[s.index].locationId == id) return s.heading;
    }
    return std::nullopt;
}

const SceneSpot* Script::headingAt(int line) const {
    auto it = std::lower_bound(scenes.begin(), scenes.end(), line, [](const SceneSpot& s, int l) { return s.line < l; });
    return it != scenes.end() && it->line == line ? &*it : nullptr;
}

const CueSpot* Script::cueAt(int line) const {
    auto it = std::lower_bound(cues.begin(), cues.end(), line, [](const CueSpot& c, int l) { return c.line < l; });
    return it != cues.end() && it->line == line ? &*it : nullptr;
}

const SceneSpot* Script::sceneOf(int line) const {
    auto it = std::upper_bound(scenes.begin(), scenes.end(), line, [](int l, const SceneSpot& s) { return l < s.line; });
    if (it == scenes.begin()) return scenes.empty() ? nullptr : &scenes.front();  // what comes before the first heading opens it
    return &*(it - 1);
}

std::shared_ptr<const Script> AnalyseScript(std::shared_ptr<const Text> text, int version, const ScriptOptions& opts) {
    auto s = std::make_shared<Script>();
    s->text = text;
    s->version = version;
    const Text& t = *text;
    std::string copy;
    auto doc = fountain::ParseDocument(parseableText(t.str(), copy));
    if (!doc) {
        s->problem = doc.error().message();
        s->binary = true;
        return s;
    }
    fountain::BuildOptions bo;
    bo.fallbackTitle = opts.fallbackTitle;
    auto built = fountain::BuildStory(*doc, bo);
    if (!built) {
        s->problem = built.error().message();
        return s;
    }
    s->graph = std::move(built->graph);
    const auto& storyScenes = s->graph.story.scenes;
    for (const auto& e : doc->elements) {
        const int line = e.line - 1;
        switch (e.kind) {
        case fountain::Kind::SceneHeading:
            if (s->scenes.size() < storyScenes.size()) {
                const std::size_t k = s->scenes.size();
                s->scenes.push_back({storyScenes[k].id, k, line, line, lineRange(t, line)});
            }
            break;
        case fountain::Kind::Character:
            s->cues.push_back({characterFor(s->graph, e.name), line, lineRange(t, line)});
            break;
        case fountain::Kind::Section:
            s->sections.push_back({e.depth, e.text, line, lineRange(t, line)});
            break;
        default:
            break;
        }
    }
    // A scene runs to the last non-blank line before the next heading.
    for (std::size_t k = 0; k < s->scenes.size(); ++k) {
        int last = k + 1 < s->scenes.size() ? s->scenes[k + 1].line - 1 : t.lineCount() - 1;
        while (last > s->scenes[k].line && isBlank(t.line(last))) --last;
        s->scenes[k].lastLine = last;
    }

    const Range top = lineRange(t, 0);
    for (auto& sig : engine().AnalyzeStory(s->graph)) {
        Finding f;
        f.stateHash = signals::stateHash(signals::SignalView::of(sig));
        std::optional<Range> r;
        if (!sig.scope.targets.empty()) r = s->rangeOf(sig.scope.kind, sig.scope.targets.front());
        f.range = r ? *r : top;
        f.signal = std::move(sig);
        s->findings.push_back(std::move(f));
    }
    return s;
}

}  // namespace lsp
