#include "lsp/script.h"

#include <algorithm>

#include "analysis/in_memory.h"
#include "fountain/id_carry.h"
#include "fountain/story_builder.h"
#include "signals/decode.h"

namespace lsp {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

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

}  // namespace

Range Script::editorRange(const story::Range& r) const {
    // Source columns are one-based bytes of the line, a byte-order mark not counted.
    const bool bom = text->str().starts_with(kBom);
    auto at = [&](const story::Position& p) {
        const int line = std::max(p.line - 1, 0);
        std::size_t byte = std::size_t(std::max(p.column - 1, 0));
        if (bom && line == 0) byte += kBom.size();
        return Position{line, text->column16(line, byte)};
    };
    return {at(r.start), at(r.end)};
}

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

std::optional<Range> Script::rangeOf(std::string_view id) const {
    if (auto it = targets.find(id); it != targets.end()) return editorRange(it->second);
    auto r = source.rangeOf(id);  // an element
    if (!r) return std::nullopt;
    return editorRange(*r);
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
    if (opts.prior) bo.aliases = opts.prior->aliases;
    auto built = fountain::BuildStory(*doc, bo);
    if (!built) {
        s->problem = built.error().message();
        return s;
    }
    if (opts.prior) fountain::CarryIds(opts.prior->graph, opts.prior->source, *built);
    s->graph = std::move(built->graph);
    s->source = std::move(built->source);

    auto& targets = s->targets;
    for (const auto& src : s->source.scenes) targets.emplace(src.id, src.heading);
    for (const auto& c : s->source.characters)
        if (!c.cues.empty()) targets.emplace(c.id, c.cues.front());
    for (const auto& l : s->source.locations)
        if (!l.headings.empty()) targets.emplace(l.id, l.headings.front());

    // Scenes in script order, as the story lists them.
    const auto& storyScenes = s->graph.story.scenes;
    std::unordered_map<std::string_view, const story::SceneSource*> sceneSources;
    for (const auto& src : s->source.scenes) sceneSources.emplace(src.id, &src);
    for (std::size_t k = 0; k < storyScenes.size(); ++k) {
        auto it = sceneSources.find(storyScenes[k].id);
        if (it == sceneSources.end()) continue;
        const story::SceneSource& src = *it->second;
        const int line = src.heading.start.line - 1;
        s->scenes.push_back({storyScenes[k].id, k, line, std::max(src.lastLine - 1, line), s->editorRange(src.heading)});
    }
    for (const auto& c : s->source.characters)
        for (const auto& r : c.cues) s->cues.push_back({c.id, r.start.line - 1, s->editorRange(r)});
    std::sort(s->cues.begin(), s->cues.end(), [](const CueSpot& a, const CueSpot& b) { return a.line < b.line; });
    for (const auto& sec : s->source.sections)
        s->sections.push_back({sec.depth, sec.text, sec.range.start.line - 1, s->editorRange(sec.range)});

    const Range top{{0, 0}, {0, utf16Length(t.line(0))}};
    for (auto& sig : analysis::analyzeInMemory(s->graph)) {
        Finding f;
        f.stateHash = signals::stateHash(signals::SignalView::of(sig));
        std::optional<Range> r;
        if (!sig.scope.targets.empty()) r = s->rangeOf(sig.scope.targets.front());
        f.range = r ? *r : top;
        f.signal = std::move(sig);
        s->findings.push_back(std::move(f));
    }
    // What the editor asks about later (outline, hovers, completions) needs the
    // scenes' figures, the cast and the locations, not each element's text and
    // place: those are let go, so an open script costs a few times its size.
    for (auto& sc : s->graph.story.scenes) {
        std::vector<story::SceneElement>().swap(sc.elements);
        std::string().swap(sc.text);
    }
    std::vector<story::ElementSource>().swap(s->source.elements);
    return s;
}

}  // namespace lsp
