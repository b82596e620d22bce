/*
 * Turns an analysed script into the JSON values an editor shows: diagnostics, outline, hovers and
 * completions. The script's scene, section and cue spots say where something stands, the story
 * graph holds its figures, and a spot's index or character id leads from one to the other.
 * Diagnostics and hovers both pass findings through the StateOf callback and IsOpen, so a finding
 * closed in the log disappears from both. Completion takes two sources: the text being typed
 * decides what is wanted, and an analysed script supplies the names. Nothing is kept between
 * calls.
 */
#include "lsp/features.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "lsp/rpc.h"

namespace lsp {

namespace {

using core::List;
using core::Map;
using core::Value;

// Diagnostic severities and symbol and completion kinds of the protocol.
constexpr int kError = 1, kWarning = 2, kInformation = 3, kHint = 4;
constexpr int kSymbolNamespace = 3, kSymbolClass = 5;
constexpr int kCompletionText = 1, kCompletionClass = 7, kCompletionValue = 12;

// Any string other than "high" or "medium" falls through to Information, so an unknown severity is
// still shown.
int severityOf(std::string_view s) { return s == "high" ? kError : s == "medium" ? kWarning : kInformation; }

// The size test comes first so that a text shorter than the prefix fails at once. An empty prefix
// matches everything, which is how a completion with nothing typed yet offers the full list.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && upperAscii(s.substr(0, prefix.size())) == upperAscii(prefix);
}

// The range runs from column 0 of the first line to the end of the last one, counted in UTF-16
// units: a last line "Coffee." ends at column 7.
Value lineSpan(const Text& t, int from, int to) {
    return toValue(Range{{from, 0}, {to, utf16Length(t.line(to))}});
}

// "1m 30s" for 90 seconds.
std::string clock(std::int64_t seconds) {
    // There is no hour step: 45 gives "45s", 120 gives "2m" and 3600 gives "60m".
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
    return fmt::format("{}m {}s", seconds / 60, seconds % 60);
}

std::string pages(double p) {
    // The fixed two decimals guarantee a point in the string, and the point stops the stripping of
    // zeros: "10.00" becomes "10." and then "10", never "1". 1.50 becomes "1.5".
    std::string s = fmt::format("{:.2f}", p);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + (p == 1 ? " page" : " pages");
}

// The open findings about `id`, one markdown line each.
std::string findingsAbout(const Script& s, std::string_view id, const StateOf& stateOf) {
    std::string out;
    for (const auto& f : s.findings) {
        const auto& t = f.signal.scope.targets;
        if (std::find(t.begin(), t.end(), id) == t.end()) continue;
        // Both an empty callback and a null answer mean the log says nothing of the finding, and
        // it then counts as open.
        const LoggedState* logged = stateOf ? stateOf(f.stateHash) : nullptr;
        if (logged && !IsOpen(logged->state)) continue;
        out += fmt::format("- {} · {}: {}", f.signal.severity, f.signal.domain, f.signal.message);
        if (logged && logged->state != "detected") out += fmt::format(" ({})", logged->state);
        out += "\n";
    }
    // Both results begin with a newline, which puts a blank line between the figures above and
    // this part, so markdown does not run them together.
    return out.empty() ? "\nNo open findings.\n" : "\n**Open findings**\n\n" + out;
}

std::string sceneHover(const Script& s, const SceneSpot& spot, const StateOf& stateOf) {
    const story::Scene& sc = s.graph.story.scenes[spot.index];
    std::vector<std::string> speaking;
    // Ids that lead to no character are left out, so the list can be shorter than the scene's own.
    for (const auto& id : sc.characters)
        if (const story::Character* c = s.character(id)) speaking.push_back(c->name);
    std::string md = fmt::format("**Scene {}: {}**\n\n", sc.index, sc.slugline);
    md += fmt::format("- Words: {}\n", sc.wordCount);
    md += fmt::format("- Lines: {}\n", sc.lineCount);
    md += fmt::format("- Speaking characters: {}\n",
                      speaking.empty() ? std::string("none") : fmt::format("{}", fmt::join(speaking, ", ")));
    md += fmt::format("- Estimated length: {}, about {}\n", pages(sc.pageCount), clock(sc.duration));
    return md + findingsAbout(s, sc.id, stateOf);
}

std::string characterHover(const Script& s, const story::Character& c, const StateOf& stateOf) {
    std::string md = fmt::format("**{}**", c.name);
    if (!c.importance.empty()) md += fmt::format(" ({})", c.importance);
    md += "\n\n";
    md += fmt::format("- Words: {}\n", c.words);
    md += fmt::format("- Dialogue lines: {} ({:.1f}% of all dialogue)\n", c.dialogueLines, c.percentage);
    md += fmt::format("- Scenes: {}\n", c.sceneCount);
    return md + findingsAbout(s, c.id, stateOf);
}

// The item carries an explicit edit range, so the editor replaces exactly the typed part instead
// of guessing at word borders, which would go wrong for names with spaces. Editors order items by
// sortText as a string, hence the zero-padded ranks of the callers: "0002" sorts before "0010",
// while "2" would sort after "10".
Value completionItem(const std::string& label, int kind, const Range& replace, std::string sortText,
                     std::string detail = {}) {
    Map item{{"label", Value(label)},
             {"kind", Value(kind)},
             {"sortText", Value(std::move(sortText))},
             {"textEdit", Value(Map{{"newText", Value(label)}, {"range", toValue(replace)}})}};
    if (!detail.empty()) item.emplace("detail", Value(std::move(detail)));
    return Value(std::move(item));
}

// The scene heading prefixes a heading starts with (before a "." or a space).
bool headingPrefix(std::string_view line, std::size_t& locationAt) {
    // The first match wins, so "INT./EXT." has to stand before "INT."; otherwise the location of
    // "INT./EXT. CAR" would start at "/EXT.". A bare "INT" matches nothing until a dot or a space
    // follows.
    static constexpr std::string_view kPrefixes[] = {"INT./EXT.", "INT/EXT", "I/E", "INT.", "EXT.", "EST.",
                                                     "INT ",      "EXT ",    "EST "};
    for (auto p : kPrefixes)
        if (startsWithNoCase(line, p)) {
            // Dots and spaces after the prefix are skipped as well. For "INT. CA" the prefix ends
            // at 4 and the location starts at 5; for "I/E. CAR" the loop passes over the dot that
            // the prefix lacks.
            locationAt = p.size();
            while (locationAt < line.size() && (line[locationAt] == ' ' || line[locationAt] == '.')) ++locationAt;
            return true;
        }
    // A second dot rules the forced heading out, so a line starting with an ellipsis is not taken
    // for one.
    if (line.size() >= 2 && line[0] == '.' && line[1] != '.') {  // a forced heading
        locationAt = 1;
        return true;
    }
    return false;
}

}  // namespace

// Closed states are listed by name, so a state not known here counts as open and stays visible.
bool IsOpen(std::string_view state) { return state != "resolved" && state != "ignored" && state != "archived"; }

Value Diagnostics(const Script& s, const StateOf& stateOf) {
    List out;
    // A binary text yields this one warning, on a default range, and its findings are not looked
    // at. A text that has a problem but is not binary does not come this way.
    if (s.binary) {
        out.push_back(Value(Map{{"message", Value("not a screenplay: " + s.problem)},
                                {"range", toValue(Range{})},
                                {"severity", Value(kWarning)},
                                {"source", Value(kSource)}}));
        return Value(std::move(out));
    }
    for (const auto& f : s.findings) {
        const LoggedState* logged = stateOf ? stateOf(f.stateHash) : nullptr;
        // A finding without a record is treated as "detected", the same as one logged in that
        // state.
        const std::string state = logged ? logged->state : "detected";
        if (!IsOpen(state)) continue;
        std::string message = f.signal.message;
        int severity = severityOf(f.signal.severity);
        // The record is non-null in this branch, because without one the state would be
        // "detected". The rule's own severity gives way to a hint here: "deferred" with the note
        // "until: Friday" adds " (deferred: until: Friday)" to the message.
        if (state != "detected") {
            message += logged->note.empty() ? fmt::format(" ({})", state) : fmt::format(" ({}: {})", state, logged->note);
            severity = kHint;
        }
        out.push_back(Value(Map{
            {"code", Value(f.signal.domain)},
            {"data", Value(Map{{"signalId", Value(logged ? logged->signalId : f.signal.signalId)},
                               {"state", Value(state)},
                               {"stateHash", Value(f.stateHash)},
                               {"targets", core::StringList(f.signal.scope.targets)}})},
            {"message", Value(std::move(message))},
            {"range", toValue(f.range)},
            {"severity", Value(severity)},
            {"source", Value(kSource)},
        }));
    }
    return Value(std::move(out));
}

Value DocumentSymbols(const Script& s) {
    const Text& t = *s.text;
    // A section that is still open. Its children gather here and join the symbol when the section
    // is closed; scenes go straight into a list of children and never become a Node.
    struct Node {
        Map symbol;
        List children;
        int depth = 0;  // sections only; scenes are 0 and never hold anything
        int lastLine = 0;
    };
    // Sections and scenes in line order.
    std::vector<std::pair<int, int>> order;  // line, index (sections negative - 1)
    // The sign tells sections from scenes, and the extra 1 keeps section 0 apart from scene 0:
    // section 2 is stored as -3, and -(-3) - 1 gives 2 again.
    for (std::size_t i = 0; i < s.sections.size(); ++i) order.push_back({s.sections[i].line, -int(i) - 1});
    for (std::size_t i = 0; i < s.scenes.size(); ++i) order.push_back({s.scenes[i].line, int(i)});
    // Pairs compare by line first; on equal lines the negative index puts a section ahead of a
    // scene.
    std::sort(order.begin(), order.end());

    const int lastLine = std::max(0, t.lineCount() - 1);
    // Finds the line of the next section at most maxDepth deep, searching from a place in the
    // order. With none left it returns one past the last line, so the callers' "- 1" gives the
    // last line.
    auto nextSectionLine = [&](std::size_t from, int maxDepth) {
        for (std::size_t k = from; k < order.size(); ++k)
            if (order[k].second < 0 && s.sections[std::size_t(-order[k].second - 1)].depth <= maxDepth)
                return order[k].first;
        return lastLine + 1;
    };
    // Blank lines at the end do not belong to a symbol, but its first line stays even if
    // everything after it is blank.
    auto trimEnd = [&](int from, int to) {
        while (to > from && isBlank(t.line(to))) --to;
        return to;
    };

    List root;
    std::vector<Node> stack;
    // Closes the innermost section. It must leave the stack before its parent is chosen, since the
    // new top, or the root when the stack is empty, is what receives it.
    auto close = [&]() {
        Node n = std::move(stack.back());
        stack.pop_back();
        if (!n.children.empty()) n.symbol.emplace("children", Value(std::move(n.children)));
        (stack.empty() ? root : stack.back().children).push_back(Value(std::move(n.symbol)));
    };
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto [line, idx] = order[k];
        // A section first closes the open ones of the same or greater depth, so the stack's depths
        // rise strictly from bottom to top. A depth 1 heading after depths 1 and 2 closes both,
        // while a depth 2 heading after depth 1 nests inside it.
        if (idx < 0) {
            const SectionSpot& sec = s.sections[std::size_t(-idx - 1)];
            while (!stack.empty() && stack.back().depth >= sec.depth) close();
            const int end = trimEnd(line, nextSectionLine(k + 1, sec.depth) - 1);
            Node n;
            n.depth = sec.depth;
            n.symbol = Map{{"kind", Value(kSymbolNamespace)},
                           {"name", Value(sec.text.empty() ? std::string("(section)") : sec.text)},
                           {"range", lineSpan(t, line, end)},
                           {"selectionRange", toValue(sec.range)}};
            stack.push_back(std::move(n));
            continue;
        }
        const SceneSpot& sp = s.scenes[std::size_t(idx)];
        const story::Scene& sc = s.graph.story.scenes[sp.index];
        // A scene ends where the next section starts, when that comes first.
        const int end = trimEnd(line, std::min(sp.lastLine, nextSectionLine(k + 1, 1 << 30) - 1));
        // An empty slugline falls back to the heading line's text and then to "(scene)", because
        // the protocol does not allow a symbol with an empty name.
        std::string name = sc.slugline.empty() ? std::string(t.line(line)) : sc.slugline;
        Map sym{{"detail", Value(fmt::format("scene {}", sc.index))},
                {"kind", Value(kSymbolClass)},
                {"name", Value(name.empty() ? std::string("(scene)") : name)},
                {"range", lineSpan(t, line, std::max(end, line))},
                {"selectionRange", toValue(sp.heading)}};
        (stack.empty() ? root : stack.back().children).push_back(Value(std::move(sym)));
    }
    while (!stack.empty()) close();
    return Value(std::move(root));
}

Value Hover(const Script& s, Position p, const StateOf& stateOf) {
    std::string md;
    Range range;
    if (const SceneSpot* sp = s.headingAt(p.line)) {
        md = sceneHover(s, *sp, stateOf);
        range = sp->heading;
    } else if (const CueSpot* cue = s.cueAt(p.line)) {
        const story::Character* c = s.character(cue->characterId);
        // A cue whose character id is not found in the script gives no hover, the same as a line
        // that is neither heading nor cue.
        if (!c) return Value();
        md = characterHover(s, *c, stateOf);
        range = cue->range;
    } else {
        return Value();
    }
    return Value(Map{{"contents", Value(Map{{"kind", Value("markdown")}, {"value", Value(std::move(md))}})},
                     {"range", toValue(range)}});
}

Value Completion(const Text& current, Position p, const Script& names) {
    const std::string_view line = current.line(p.line);
    // The protocol counts columns in UTF-16 units while the strings here are bytes, so the
    // position becomes a byte offset within the line, kept within its length. From here on
    // everything is in bytes until col turns it back for the ranges.
    const std::size_t cursor = std::min(current.offsetOf(p) - current.lineStart(p.line), line.size());
    const std::string_view before = line.substr(0, cursor);
    std::size_t lead = 0;
    while (lead < before.size() && (before[lead] == ' ' || before[lead] == '\t')) ++lead;
    const std::string_view typed = before.substr(lead);
    auto col = [&](std::size_t byte) { return current.column16(p.line, byte); };
    List items;

    std::size_t locationAt = 0;
    if (headingPrefix(typed, locationAt)) {
        // The last separator counts, so a location may contain one itself: in "INT. HOUSE -
        // KITCHEN - D" the time typed so far is "D". One that starts before the location is not a
        // separator.
        const std::size_t dash = typed.rfind(" - ");
        if (dash != std::string_view::npos && dash >= locationAt) {
            // A time of day: those of the script first, then the usual ones.
            const std::size_t from = lead + dash + 3;
            const std::string partial = upperAscii(before.substr(from));
            const Range replace{{p.line, col(from)}, {p.line, col(cursor)}};
            std::set<std::string> seen;
            int rank = 0;
            // Times already seen are dropped, so "DAY" from the script keeps its own detail and
            // the later standard "DAY" is not offered twice. The rank grows with offered items
            // alone, which keeps the script's times ahead in sortText.
            auto add = [&](const std::string& time, const char* detail) {
                const std::string up = upperAscii(time);
                if (up.empty() || !seen.insert(up).second || !startsWithNoCase(up, partial)) return;
                items.push_back(completionItem(up, kCompletionValue, replace, fmt::format("{:04}", rank++), detail));
            };
            for (const auto& sc : names.graph.story.scenes) add(sc.timeOfDay, "time of day in this script");
            for (const char* t : {"DAY", "NIGHT", "MORNING", "AFTERNOON", "EVENING", "DAWN", "DUSK", "CONTINUOUS",
                                  "LATER", "MOMENTS LATER"})
                add(t, "time of day");
        } else {
            // The heading was measured without its indent, so the indent is added back to get an
            // offset into the line.
            const std::size_t from = lead + locationAt;
            const std::string partial = upperAscii(before.substr(std::min(from, before.size())));
            const Range replace{{p.line, col(std::min(from, cursor))}, {p.line, col(cursor)}};
            std::vector<const story::Location*> locs;
            for (const auto& l : names.graph.story.locations) locs.push_back(&l);
            // Locations with more scenes come first, and the stable sort leaves ties in the
            // story's order. Pointers are sorted because the script is const and must keep its own
            // order.
            std::stable_sort(locs.begin(), locs.end(),
                             [](const story::Location* a, const story::Location* b) { return a->sceneCount > b->sceneCount; });
            int rank = 0;
            for (const auto* l : locs) {
                const std::string up = upperAscii(l->name);
                if (!startsWithNoCase(up, partial)) continue;
                items.push_back(completionItem(up, kCompletionClass, replace, fmt::format("{:04}", rank++),
                                               fmt::format("location, {} scene{}", l->sceneCount, l->sceneCount == 1 ? "" : "s")));
            }
        }
        // A heading returns here even when nothing matched, so character names are never offered
        // inside one.
        return Value(Map{{"isIncomplete", Value(false)}, {"items", Value(std::move(items))}});
    }

    // A cue: a line after a blank one, typed in capitals so far (or forced with "@").
    const bool afterBlank = p.line == 0 || isBlank(current.line(p.line - 1));
    // The "@" stays outside the replaced range and so remains in the text: for "@T" the edit
    // covers columns 1 to 2.
    std::size_t nameAt = lead;
    if (nameAt < before.size() && before[nameAt] == '@') ++nameAt;
    const std::string_view partialName = before.substr(nameAt);
    // An empty name counts as capitals, so an empty line after a blank one offers the whole cast.
    // "Ma" has a lowercase letter and gets nothing unless "@" precedes it. Only a to z count as
    // lowercase.
    const bool capitals = std::none_of(partialName.begin(), partialName.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (afterBlank && (capitals || nameAt > lead)) {
        const Range replace{{p.line, col(nameAt)}, {p.line, col(cursor)}};
        std::vector<const story::Character*> cast;
        for (const auto& c : names.graph.story.characters) cast.push_back(&c);
        // Characters with more dialogue lines come first, with ties in the story's order.
        std::stable_sort(cast.begin(), cast.end(), [](const story::Character* a, const story::Character* b) {
            return a->dialogueLines > b->dialogueLines;
        });
        int rank = 0;
        for (const auto* c : cast) {
            const std::string up = upperAscii(c->name);
            if (!startsWithNoCase(up, partialName)) continue;
            items.push_back(completionItem(up, kCompletionText, replace, fmt::format("{:04}", rank++),
                                           fmt::format("{} dialogue line{}", c->dialogueLines, c->dialogueLines == 1 ? "" : "s")));
        }
    }
    return Value(Map{{"isIncomplete", Value(false)}, {"items", Value(std::move(items))}});
}

}  // namespace lsp
