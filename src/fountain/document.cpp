#include "fountain/document.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <fmt/core.h>

namespace fountain {
namespace {

// Marks bytes of removed boneyard and notes; never part of accepted input.
constexpr char kRemoved = '\x01';

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiAlnum(char c) { return isAsciiLower(c) || isAsciiUpper(c) || (c >= '0' && c <= '9'); }
char asciiUpper(char c) { return isAsciiLower(c) ? char(c - 'a' + 'A') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}
std::string_view rtrim(std::string_view s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}
bool isBlank(std::string_view s) { return trim(s).empty(); }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (asciiUpper(s[i]) != asciiUpper(prefix[i])) return false;
    return true;
}

// Checks that `text` is UTF-8 and holds no binary control bytes.
core::Status checkText(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')
                return core::fail(fmt::format("input is binary, not a screenplay (control byte 0x{:02x} at offset {})", c, i));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            static constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) return core::fail(fmt::format("input is not UTF-8 text (invalid byte sequence at offset {})", i));
        i += len;
    }
    return {};
}

// Replaces boneyard (/* */) and notes ([[ ]]) with removal marks, keeping the
// line structure: every line the span touches carries a mark, so a line that
// held nothing else can be dropped instead of turning into a blank line.
std::string removeHidden(std::string_view text, std::vector<std::string>& notes) {
    std::string out;
    out.reserve(text.size());
    const std::size_t npos = std::string_view::npos;
    std::size_t nextBoneyardEnd = 0, nextNoteEnd = 0, nextBlank = 0;
    bool haveBoneyardEnd = true, haveNoteEnd = true, haveBlank = true;
    auto mark = [&](std::size_t from, std::size_t to) {
        out.push_back(kRemoved);
        for (std::size_t k = from; k < to; ++k)
            if (text[k] == '\n') {
                out.push_back('\n');
                out.push_back(kRemoved);
            }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*' && haveBoneyardEnd) {
            if (nextBoneyardEnd < i + 2) {
                const auto e = text.find("*/", i + 2);
                if (e == npos) haveBoneyardEnd = false;
                else nextBoneyardEnd = e;
            }
            if (haveBoneyardEnd) {
                mark(i, nextBoneyardEnd + 2);
                i = nextBoneyardEnd + 2;
                continue;
            }
        }
        if (c == '[' && i + 1 < text.size() && text[i + 1] == '[' && haveNoteEnd) {
            if (nextNoteEnd < i + 2) {
                const auto e = text.find("]]", i + 2);
                if (e == npos) haveNoteEnd = false;
                else nextNoteEnd = e;
            }
            if (haveBlank && nextBlank < i) {
                const auto b = text.find("\n\n", i);
                if (b == npos) haveBlank = false;
                else nextBlank = b;
            }
            // A note never spans a blank line; an unclosed one stays as text.
            if (haveNoteEnd && (!haveBlank || nextNoteEnd < nextBlank)) {
                notes.emplace_back(trim(text.substr(i + 2, nextNoteEnd - i - 2)));
                mark(i, nextNoteEnd + 2);
                i = nextNoteEnd + 2;
                continue;
            }
        }
        // Copy up to the next character that may open a hidden span.
        const auto next = text.find_first_of("/[", i + 1);
        const std::size_t end = next == npos ? text.size() : next;
        out.append(text.data() + i, end - i);
        i = end;
    }
    return out;
}

struct Line {
    std::string_view text;  // without the line break and a trailing "\r"
    int no = 0;             // 1-based source line
};

std::vector<Line> splitLines(std::string_view clean, std::deque<std::string>& storage) {
    std::vector<Line> lines;
    lines.reserve(std::size_t(std::count(clean.begin(), clean.end(), '\n')) + 1);
    int no = 0;
    std::size_t pos = 0;
    while (pos <= clean.size()) {
        auto nl = clean.find('\n', pos);
        if (nl == std::string_view::npos) nl = clean.size();
        std::string_view l = clean.substr(pos, nl - pos);
        ++no;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.find(kRemoved) != std::string_view::npos) {
            std::string kept;
            for (char ch : l)
                if (ch != kRemoved) kept.push_back(ch);
            if (!isBlank(kept)) {
                storage.push_back(std::move(kept));
                lines.push_back({storage.back(), no});
            }
        } else {
            lines.push_back({l, no});
        }
        if (nl == clean.size()) break;
        pos = nl + 1;
    }
    // A final line break does not open one more (empty) line.
    if (!lines.empty() && lines.back().text.empty() && !clean.empty() && clean.back() == '\n') lines.pop_back();
    return lines;
}

constexpr std::array<std::string_view, 14> kTitleKeys = {
    "title", "credit", "author", "authors", "source", "draft date", "date", "contact",
    "copyright", "notes", "revision", "format", "font", "watermark"};

// "Key: value" where the key is a title-page key: a known one, or any key
// with a value that is not written in capitals (so "FADE IN:" stays a transition).
bool titleKey(std::string_view line, std::string_view& key, std::string_view& value) {
    if (line.empty() || isSpace(line.front())) return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view k = line.substr(0, colon);
    if (!isAsciiAlnum(k.front())) return false;
    for (char ch : k)
        if (!isAsciiAlnum(ch) && ch != ' ' && ch != '_' && ch != '-') return false;
    key = trim(k);
    value = trim(line.substr(colon + 1));
    std::string lower;
    bool hasLower = false;
    for (char ch : key) {
        lower.push_back(isAsciiUpper(ch) ? char(ch - 'A' + 'a') : ch);
        hasLower = hasLower || isAsciiLower(ch);
    }
    for (auto known : kTitleKeys)
        if (lower == known) return true;
    return hasLower && !value.empty();
}

constexpr std::array<std::string_view, 7> kHeadingPrefixes = {"INT./EXT", "INT/EXT", "I/E", "INT", "EXT", "EST", "E/I"};

bool isSceneHeading(std::string_view t) {
    for (auto p : kHeadingPrefixes) {
        if (!startsWithNoCase(t, p)) continue;
        if (t.size() == p.size()) return false;
        const char next = t[p.size()];
        return next == '.' || next == ' ' || next == '\t';
    }
    return false;
}

// The upper-case test of cues and transitions: at least one letter, no lower-case ASCII letter.
bool isUpperLine(std::string_view s) {
    bool letter = false;
    for (char ch : s) {
        if (isAsciiLower(ch)) return false;
        if (isAsciiUpper(ch)) letter = true;
    }
    return letter;
}

// Splits a heading into its text and the "#12A#" scene number at its end.
void takeSceneNumber(std::string_view t, Element& e) {
    t = rtrim(t);
    if (t.size() >= 3 && t.back() == '#') {
        const auto open = t.find_last_of('#', t.size() - 2);
        if (open != std::string_view::npos && open + 1 < t.size() - 1) {
            const auto num = t.substr(open + 1, t.size() - open - 2);
            bool ok = true;
            for (char ch : num)
                if (!isAsciiAlnum(ch) && ch != '-' && ch != '.') ok = false;
            if (ok) {
                e.sceneNumber = std::string(num);
                t = rtrim(t.substr(0, open));
            }
        }
    }
    e.text = stripEmphasis(t);
}

// "NAME (V.O.) (CONT'D) ^" -> name, extensions, dual.
void takeCue(std::string_view t, bool forced, Element& e) {
    if (forced) t.remove_prefix(1);
    t = trim(t);
    if (!t.empty() && t.back() == '^') {
        e.dual = true;
        t = rtrim(t.substr(0, t.size() - 1));
    }
    const auto paren = t.find('(');
    std::string_view name = paren == std::string_view::npos ? t : t.substr(0, paren);
    std::string_view rest = paren == std::string_view::npos ? std::string_view{} : t.substr(paren);
    e.name = std::string(trim(name));
    while (!rest.empty()) {
        const auto open = rest.find('(');
        if (open == std::string_view::npos) break;
        const auto close = rest.find(')', open);
        if (close == std::string_view::npos) break;
        auto ext = trim(rest.substr(open + 1, close - open - 1));
        if (!ext.empty()) e.extensions.emplace_back(ext);
        rest.remove_prefix(close + 1);
    }
    e.text = std::string(t);
    e.forced = forced;
}

class Reader {
public:
    Reader(const std::vector<Line>& lines, Document& doc) : lines_(lines), doc_(doc) {}

    void run(std::size_t start) {
        bool prevBlank = true;
        for (std::size_t i = start; i < lines_.size(); ++i) {
            const Line& ln = lines_[i];
            const std::string_view raw = ln.text;
            const std::string_view t = trim(raw);
            const bool nextBlank = i + 1 >= lines_.size() || isBlank(lines_[i + 1].text);
            if (t.empty()) {
                // Two spaces keep a dialogue going over an empty line.
                if (inDialogue_ && raw.size() >= 2 && current_ && current_->kind == Kind::Dialogue) {
                    current_->text += "\n";
                    current_->lineCount++;
                    continue;
                }
                inDialogue_ = false;
                current_ = nullptr;
                prevBlank = true;
                continue;
            }
            classify(ln, raw, t, prevBlank, nextBlank);
            prevBlank = false;
        }
    }

private:
    Element& push(Kind k, const Line& ln) {
        doc_.elements.emplace_back();
        Element& e = doc_.elements.back();
        e.kind = k;
        e.line = ln.no;
        e.lineCount = 1;
        current_ = &e;
        return e;
    }
    // Appends a line to the open element of kind `k`, or opens a new one.
    void appendOrPush(Kind k, const Line& ln, std::string text) {
        if (current_ && current_->kind == k) {
            current_->text += "\n";
            current_->text += text;
            current_->lineCount++;
            return;
        }
        Element& e = push(k, ln);
        e.text = std::move(text);
        if (k == Kind::Dialogue || k == Kind::Parenthetical || k == Kind::Lyrics) inheritSpeaker(e);
    }
    void inheritSpeaker(Element& e) {
        if (!inDialogue_) return;
        e.name = speaker_.name;
        e.extensions = speaker_.extensions;
        e.dual = speaker_.dual;
    }

    void classify(const Line& ln, std::string_view raw, std::string_view t, bool prevBlank, bool nextBlank) {
        if (t.size() >= 3 && t.find_first_not_of('=') == std::string_view::npos) {
            push(Kind::PageBreak, ln);
            inDialogue_ = false;
            current_ = nullptr;
            return;
        }
        if (inDialogue_) {
            if (t.front() == '(' && t.back() == ')') {
                Element& e = push(Kind::Parenthetical, ln);
                e.text = stripEmphasis(t);
                inheritSpeaker(e);
                return;
            }
            if (t.front() == '~') {
                appendOrPush(Kind::Lyrics, ln, stripEmphasis(trim(t.substr(1))));
                return;
            }
            appendOrPush(Kind::Dialogue, ln, stripEmphasis(t));
            return;
        }
        if (t.front() == '#') {
            Element& e = push(Kind::Section, ln);
            std::size_t d = t.find_first_not_of('#');
            e.depth = int(d == std::string_view::npos ? t.size() : d);
            e.text = stripEmphasis(trim(t.substr(std::size_t(e.depth))));
            current_ = nullptr;
            return;
        }
        if (t.front() == '=' ) {
            Element& e = push(Kind::Synopsis, ln);
            e.text = stripEmphasis(trim(t.substr(1)));
            current_ = nullptr;
            return;
        }
        if (t.front() == '!') {
            const auto body = rtrim(raw.substr(raw.find('!') + 1));
            if (current_ && current_->kind == Kind::Action) appendOrPush(Kind::Action, ln, stripEmphasis(body));
            else push(Kind::Action, ln).text = stripEmphasis(body);
            current_->forced = true;
            return;
        }
        if (t.front() == '~') {
            appendOrPush(Kind::Lyrics, ln, stripEmphasis(trim(t.substr(1))));
            return;
        }
        if (t.front() == '>') {
            if (t.size() > 1 && t.back() == '<') {
                appendOrPush(Kind::Centered, ln, stripEmphasis(trim(t.substr(1, t.size() - 2))));
                return;
            }
            Element& e = push(Kind::Transition, ln);
            e.text = stripEmphasis(trim(t.substr(1)));
            e.forced = true;
            current_ = nullptr;
            return;
        }
        if (prevBlank && t.size() > 1 && t.front() == '.' && t[1] != '.') {
            Element& e = push(Kind::SceneHeading, ln);
            e.forced = true;
            takeSceneNumber(trim(t.substr(1)), e);
            current_ = nullptr;
            return;
        }
        if (prevBlank && isSceneHeading(t)) {
            takeSceneNumber(t, push(Kind::SceneHeading, ln));
            current_ = nullptr;
            return;
        }
        if (prevBlank && nextBlank && t.size() > 3 && t.ends_with("TO:") && isUpperLine(t)) {
            push(Kind::Transition, ln).text = stripEmphasis(t);
            current_ = nullptr;
            return;
        }
        if (prevBlank && !nextBlank) {
            const bool forced = t.front() == '@';
            std::string_view namePart = forced ? std::string_view{} : t.substr(0, t.find('('));
            if (!namePart.empty() && namePart.back() == '^') namePart.remove_suffix(1);
            if ((forced && t.size() > 1) || isUpperLine(namePart)) {
                Element& e = push(Kind::Character, ln);
                takeCue(t, forced, e);
                speaker_ = e;
                inDialogue_ = true;
                current_ = nullptr;
                return;
            }
        }
        appendOrPush(Kind::Action, ln, stripEmphasis(rtrim(raw)));
    }

    const std::vector<Line>& lines_;
    Document& doc_;
    Element* current_ = nullptr;  // the element the next plain line may extend
    Element speaker_;             // the last cue, while its dialogue lasts
    bool inDialogue_ = false;
};

}  // namespace

std::string_view kindName(Kind k) {
    switch (k) {
        case Kind::SceneHeading: return "scene-heading";
        case Kind::Action: return "action";
        case Kind::Character: return "character";
        case Kind::Parenthetical: return "parenthetical";
        case Kind::Dialogue: return "dialogue";
        case Kind::Lyrics: return "lyrics";
        case Kind::Transition: return "transition";
        case Kind::Centered: return "centered";
        case Kind::Section: return "section";
        case Kind::Synopsis: return "synopsis";
        case Kind::PageBreak: return "page-break";
    }
    return "action";
}

std::string Document::titleValue(std::string_view key) const {
    for (const auto& f : titlePage) {
        if (f.key.size() != key.size()) continue;
        bool eq = true;
        for (std::size_t i = 0; i < key.size() && eq; ++i) eq = asciiUpper(f.key[i]) == asciiUpper(key[i]);
        if (eq) return f.value;
    }
    return {};
}

std::string stripEmphasis(std::string_view s) {
    if (s.find_first_of("*_\\") == std::string_view::npos) return std::string(s);
    const std::size_t n = s.size();
    std::vector<bool> drop(n, false);
    // The open marker of each kind: "*", "**", "***", "_".
    std::array<std::ptrdiff_t, 4> open = {-1, -1, -1, -1};
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (c == '\\' && i + 1 < n && (s[i + 1] == '*' || s[i + 1] == '_' || s[i + 1] == '\\')) {
            drop[i] = true;
            i += 2;
            continue;
        }
        if (c != '*' && c != '_') {
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < n && s[i + run] == c) ++run;
        const bool before = i > 0 && !isSpace(s[i - 1]);
        const bool after = i + run < n && !isSpace(s[i + run]);
        int slot = -1;
        if (c == '*' && run <= 3) slot = int(run) - 1;
        if (c == '_' && run == 1) {
            slot = 3;
            // Underline markers sit at word edges, so snake_case names stay whole.
            const bool wordBefore = i > 0 && isAsciiAlnum(s[i - 1]);
            const bool wordAfter = i + 1 < n && isAsciiAlnum(s[i + 1]);
            if (wordBefore && wordAfter) slot = -1;
        }
        if (slot >= 0) {
            if (before && open[slot] >= 0) {
                for (std::size_t k = 0; k < run; ++k) {
                    drop[std::size_t(open[slot]) + k] = true;
                    drop[i + k] = true;
                }
                open[slot] = -1;
            } else if (after) {
                open[slot] = std::ptrdiff_t(i);
            }
        }
        i += run;
    }
    std::string out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
        if (!drop[k]) out.push_back(s[k]);
    return out;
}

core::Result<Document> ParseDocument(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (auto ok = checkText(text); !ok) return core::fail(ok.error());
    Document doc;
    const std::string clean = removeHidden(text, doc.notes);
    std::deque<std::string> storage;
    const std::vector<Line> lines = splitLines(clean, storage);

    std::size_t i = 0;
    while (i < lines.size() && isBlank(lines[i].text)) ++i;
    std::string_view key, value;
    if (i < lines.size() && titleKey(lines[i].text, key, value)) {
        while (i < lines.size() && !isBlank(lines[i].text)) {
            const std::string_view l = lines[i].text;
            if (!isSpace(l.front()) && titleKey(l, key, value)) {
                doc.titlePage.push_back({std::string(key), stripEmphasis(value)});
            } else if (!doc.titlePage.empty()) {
                auto& v = doc.titlePage.back().value;
                if (!v.empty()) v += "\n";
                v += stripEmphasis(trim(l));
            }
            ++i;
        }
    } else {
        i = 0;
    }
    doc.elements.reserve(lines.size() + 16);
    Reader(lines, doc).run(i);
    return doc;
}

}  // namespace fountain
