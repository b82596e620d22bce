#include "fountain/document.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>

#include <fmt/core.h>

#include "core/text.h"
#include "core/try.h"

namespace fountain {
namespace {

// Marks bytes of removed boneyard and notes; never part of accepted input.
constexpr char kRemoved = '\x01';


bool isBlank(std::string_view s) { return core::trimAscii(s).empty(); }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (core::asciiUpper(s[i]) != core::asciiUpper(prefix[i])) return false;
    return true;
}

// Checks that `text` is UTF-8 and holds no binary control bytes.
core::Status checkText(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain printable ASCII, the bulk of any script, is passed eight bytes at a time.
        if (i + 8 <= n) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & kHigh) == 0 && (((w - kOnes * 0x20) & ~w & kHigh) == 0)) {
                i += 8;
                continue;
            }
        }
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

// A byte range of the text that the screenplay does not show: boneyard
// (/* */) or a note ([[ ]]).
struct Span {
    std::size_t from = 0, to = 0;
};

// Finds the boneyard and note spans in script order, collecting the notes'
// texts into `notes` when it is not null. An unclosed boneyard or note, or a
// note that runs over a blank line, stays as text.
std::vector<Span> findHidden(std::string_view text, std::vector<Note>* notes) {
    std::vector<Span> spans;
    const std::size_t npos = std::string_view::npos;
    std::size_t nextBoneyardEnd = 0, nextNoteEnd = 0, nextBlank = 0;
    bool haveBoneyardEnd = true, haveNoteEnd = true, haveBlank = true;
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
                spans.push_back({i, nextBoneyardEnd + 2});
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
                if (notes) {
                    Note& n = notes->emplace_back();
                    n.text = core::trimAscii(text.substr(i + 2, nextNoteEnd - i - 2));
                    // The offsets wait here until the positions are worked out in one pass.
                    n.line = int(i), n.endLine = int(nextNoteEnd + 2);
                }
                spans.push_back({i, nextNoteEnd + 2});
                i = nextNoteEnd + 2;
                continue;
            }
        }
        // On to the next character that may open a hidden span.
        ++i;
        while (i < text.size() && text[i] != '/' && text[i] != '[') ++i;
    }
    return spans;
}

// Turns the notes' byte offsets (kept in their line fields by findHidden)
// into line and column positions, counting line breaks once over the text.
void placeNotes(std::string_view text, std::vector<Note>& notes) {
    std::size_t at = 0, lineStart = 0;
    int line = 1;
    auto place = [&](int& lineField, int& columnField) {
        const std::size_t target = std::size_t(lineField);
        while (at < target) {
            const void* hit = std::memchr(text.data() + at, '\n', target - at);
            if (!hit) break;
            at = std::size_t(static_cast<const char*>(hit) - text.data()) + 1;
            lineStart = at;
            ++line;
        }
        at = std::max(at, target);
        lineField = line;
        columnField = int(target - lineStart) + 1;
    };
    for (auto& n : notes) {
        place(n.line, n.column);
        place(n.endLine, n.endColumn);
    }
}

struct Line {
    std::string_view text;  // without the line break and a trailing "\r"
    int no = 0;             // 1-based source line
    std::string_view source;  // the whole line as written (hidden parts included), without its line break
};

// The 1-based byte column of a line's first text byte, and the one just past its last.
int firstColumn(const Line& l) {
    std::size_t i = 0;
    while (i < l.source.size() && core::isAsciiSpace(l.source[i])) ++i;
    return int(i) + 1;
}
int endColumn(const Line& l) { return int(core::trimAsciiRight(l.source).size()) + 1; }

// Hands out the lines of the text one at a time with the hidden spans cut
// out. A line that held nothing but hidden text (and white space) is skipped
// rather than read as a blank line; the text of a line that lost a hidden
// part is kept in the source's own storage until the source is destroyed.
class LineSource {
public:
    LineSource(std::string_view text, std::vector<Span> hidden) : text_(text), hidden_(std::move(hidden)) {}

    bool next(Line& out) {
        while (!done_) {
            const std::size_t ls = pos_;
            // A final line break does not open one more (empty) line.
            if (ls == text_.size() && ls > 0 && text_[ls - 1] == '\n') {
                done_ = true;
                break;
            }
            const void* hit = std::memchr(text_.data() + ls, '\n', text_.size() - ls);
            const std::size_t le = hit ? std::size_t(static_cast<const char*>(hit) - text_.data()) : text_.size();
            if (!hit) done_ = true;
            else pos_ = le + 1;
            ++no_;
            // A span touches this line when it holds one of its bytes or the line break before it.
            const std::size_t lo = ls == 0 ? 0 : ls - 1;
            while (span_ < hidden_.size() && hidden_[span_].to <= lo) ++span_;
            if (span_ < hidden_.size() && hidden_[span_].from < le) {
                if (auto kept = cutHidden(ls, le)) {
                    std::string_view whole = text_.substr(ls, le - ls);
                    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
                    out = {*kept, no_, whole};
                    return true;
                }
                continue;
            }
            std::string_view l = text_.substr(ls, le - ls);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            out = {l, no_, l};
            return true;
        }
        return false;
    }

private:
    // The line [ls, le) without its hidden parts; nothing when what is left is blank.
    std::optional<std::string_view> cutHidden(std::size_t ls, std::size_t le) {
        std::string kept;
        std::size_t at = ls;
        bool lastHidden = false;
        for (std::size_t k = span_; k < hidden_.size() && hidden_[k].from < le; ++k) {
            const Span& sp = hidden_[k];
            if (sp.from > at) kept.append(text_.data() + at, sp.from - at);
            at = std::max(at, sp.to);
            lastHidden = sp.to >= le;
        }
        if (at < le) kept.append(text_.data() + at, le - at);
        if (!lastHidden && le > ls && text_[le - 1] == '\r' && !kept.empty()) kept.pop_back();
        if (isBlank(kept)) return std::nullopt;
        storage_.push_back(std::move(kept));
        return std::string_view(storage_.back());
    }

    std::string_view text_;
    std::vector<Span> hidden_;
    std::size_t span_ = 0;  // the first span that can still touch a line
    std::size_t pos_ = 0;
    int no_ = 0;
    bool done_ = false;
    std::deque<std::string> storage_;
};

constexpr std::array<std::string_view, 14> kTitleKeys = {
    "title", "credit", "author", "authors", "source", "draft date", "date", "contact",
    "copyright", "notes", "revision", "format", "font", "watermark"};

// "Key: value" where the key is a title-page key: a known one, or any key
// with a value that is not written in capitals (so "FADE IN:" stays a transition).
bool titleKey(std::string_view line, std::string_view& key, std::string_view& value) {
    if (line.empty() || core::isAsciiSpace(line.front())) return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view k = line.substr(0, colon);
    if (!core::isAsciiAlnum(k.front())) return false;
    for (char ch : k)
        if (!core::isAsciiAlnum(ch) && ch != ' ' && ch != '_' && ch != '-') return false;
    key = core::trimAscii(k);
    value = core::trimAscii(line.substr(colon + 1));
    std::string lower;
    bool hasLower = false;
    for (char ch : key) {
        lower.push_back(core::isAsciiUpper(ch) ? char(ch - 'A' + 'a') : ch);
        hasLower = hasLower || core::isAsciiLower(ch);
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
        if (core::isAsciiLower(ch)) return false;
        if (core::isAsciiUpper(ch)) letter = true;
    }
    return letter;
}

// A standalone upper-case line that reads as a transition: "CUT TO:",
// "FADE OUT.", "SMASH CUT OUT.", "FADE TO BLACK.".
bool isTransitionLine(std::string_view t) {
    if (!isUpperLine(t)) return false;
    return (t.size() > 3 && t.ends_with("TO:")) || (t.size() > 4 && t.ends_with(" OUT.")) || t == "FADE TO BLACK." ||
           t == "FADE TO WHITE.";
}

// Splits a heading into its text (emphasis not yet removed) and the "#12A#"
// scene number at its end.
std::string_view takeSceneNumber(std::string_view t, ElementView& e) {
    t = core::trimAsciiRight(t);
    if (t.size() >= 3 && t.back() == '#') {
        const auto open = t.find_last_of('#', t.size() - 2);
        if (open != std::string_view::npos && open + 1 < t.size() - 1) {
            const auto num = t.substr(open + 1, t.size() - open - 2);
            bool ok = true;
            for (char ch : num)
                if (!core::isAsciiAlnum(ch) && ch != '-' && ch != '.') ok = false;
            if (ok) {
                e.sceneNumber = num;
                t = core::trimAsciiRight(t.substr(0, open));
            }
        }
    }
    return t;
}

// "NAME (V.O.) (CONT'D) ^" -> name, cue text, dual.
void takeCue(std::string_view t, bool forced, ElementView& e) {
    if (forced) t.remove_prefix(1);
    t = core::trimAscii(t);
    if (!t.empty() && t.back() == '^') {
        e.dual = true;
        t = core::trimAsciiRight(t.substr(0, t.size() - 1));
    }
    const auto paren = t.find('(');
    e.name = core::trimAscii(paren == std::string_view::npos ? t : t.substr(0, paren));
    e.text = t;
    e.cue = t;
    e.forced = forced;
}

// The line classifier. It holds one element open at a time (the one the next
// plain line may extend) and hands it to the sink when the next one begins or
// the text ends.
class Reader {
public:
    Reader(std::string_view input, const std::function<void(const ElementView&)>& sink) : input_(input), sink_(sink) {}

    // Reads the lines from `first` (already taken from `src`) to the end.
    void run(LineSource& src, bool have, Line first) {
        bool prevBlank = true;
        Line cur = first, next;
        bool haveNext = have && src.next(next);
        while (have) {
            const std::string_view raw = cur.text;
            const std::string_view t = core::trimAscii(raw);
            const bool nextBlank = !haveNext || isBlank(next.text);
            if (t.empty()) {
                // Two spaces keep a dialogue going over an empty line.
                if (inDialogue_ && raw.size() >= 2 && open_ && el_.kind == Kind::Dialogue) {
                    appendText({});
                    el_.lineCount++;
                } else {
                    inDialogue_ = false;
                    open_ = false;
                    prevBlank = true;
                }
            } else {
                classify(cur, raw, t, prevBlank, nextBlank);
                prevBlank = false;
            }
            cur = next;
            have = haveNext;
            haveNext = have && src.next(next);
        }
        emit();
    }

private:
    bool inInput(std::string_view v) const {
        return v.data() >= input_.data() && v.data() + v.size() <= input_.data() + input_.size();
    }
    // Hands out the element before starting a new one.
    void emit() {
        if (!have_) return;
        if (owned_) el_.text = buf_;
        sink_(el_);
        have_ = false;
    }
    ElementView& push(Kind k, const Line& ln) {
        emit();
        el_ = ElementView{};
        el_.kind = k;
        el_.line = ln.no;
        el_.lineCount = 1;
        el_.column = firstColumn(ln);
        el_.lastLine = ln.no;
        el_.endColumn = endColumn(ln);
        owned_ = false;
        have_ = open_ = true;
        return el_;
    }
    // Sets the open element's text; `s` may be a view of the scratch text.
    void setText(std::string_view s) {
        if (s.data() == tmp_.data() && !s.empty()) {
            buf_.assign(s);
            owned_ = true;
        } else {
            el_.text = s;
            owned_ = false;
        }
    }
    void setStripped(std::string_view raw) {
        setText(stripEmphasis(raw, tmp_));
        if (owned_) el_.raw = raw;
    }
    // Adds a line to the open element's text. While the lines follow each
    // other in the screenplay unchanged, the text stays one slice of it.
    void appendText(std::string_view s) {
        if (!owned_ && inInput(el_.text) && inInput(s) && !s.empty() &&
            s.data() == el_.text.data() + el_.text.size() + 1 && s.data()[-1] == '\n') {
            el_.text = std::string_view(el_.text.data(), el_.text.size() + 1 + s.size());
            return;
        }
        if (!owned_) {
            buf_.assign(el_.text);
            owned_ = true;
        }
        el_.raw = {};
        buf_ += '\n';
        buf_ += s;
    }
    // Appends a line to the open element of kind `k`, or opens a new one.
    void appendOrPush(Kind k, const Line& ln, std::string_view raw) {
        const std::string_view text = stripEmphasis(raw, tmp_);
        if (open_ && el_.kind == k) {
            appendText(text);
            el_.lineCount++;
            el_.lastLine = ln.no;
            el_.endColumn = endColumn(ln);
            return;
        }
        push(k, ln);
        setText(text);
        if (owned_) el_.raw = raw;
        if (k == Kind::Dialogue || k == Kind::Parenthetical || k == Kind::Lyrics) inheritSpeaker();
    }
    void inheritSpeaker() {
        if (!inDialogue_) return;
        el_.name = speaker_.name;
        el_.cue = speaker_.cue;
        el_.dual = speaker_.dual;
    }
    void close() { open_ = false; }

    void classify(const Line& ln, std::string_view raw, std::string_view t, bool prevBlank, bool nextBlank) {
        if (t.size() >= 3 && t.find_first_not_of('=') == std::string_view::npos) {
            push(Kind::PageBreak, ln);
            inDialogue_ = false;
            close();
            return;
        }
        if (inDialogue_) {
            if (t.front() == '(' && t.back() == ')') {
                push(Kind::Parenthetical, ln);
                setStripped(t);
                inheritSpeaker();
                return;
            }
            if (t.front() == '~') {
                appendOrPush(Kind::Lyrics, ln, core::trimAscii(t.substr(1)));
                return;
            }
            appendOrPush(Kind::Dialogue, ln, t);
            return;
        }
        if (t.front() == '#') {
            ElementView& e = push(Kind::Section, ln);
            std::size_t d = t.find_first_not_of('#');
            e.depth = int(d == std::string_view::npos ? t.size() : d);
            setStripped(core::trimAscii(t.substr(std::size_t(e.depth))));
            close();
            return;
        }
        if (t.front() == '=') {
            push(Kind::Synopsis, ln);
            setStripped(core::trimAscii(t.substr(1)));
            close();
            return;
        }
        if (t.front() == '!') {
            const auto body = core::trimAsciiRight(raw.substr(raw.find('!') + 1));
            if (open_ && el_.kind == Kind::Action) {
                appendOrPush(Kind::Action, ln, body);
            } else {
                push(Kind::Action, ln);
                setStripped(body);
            }
            el_.forced = true;
            return;
        }
        if (t.front() == '~') {
            appendOrPush(Kind::Lyrics, ln, core::trimAscii(t.substr(1)));
            return;
        }
        if (t.front() == '>') {
            if (t.size() > 1 && t.back() == '<') {
                appendOrPush(Kind::Centered, ln, core::trimAscii(t.substr(1, t.size() - 2)));
                return;
            }
            push(Kind::Transition, ln).forced = true;
            setStripped(core::trimAscii(t.substr(1)));
            close();
            return;
        }
        if (prevBlank && t.size() > 1 && t.front() == '.' && t[1] != '.') {
            ElementView& e = push(Kind::SceneHeading, ln);
            e.forced = true;
            setStripped(takeSceneNumber(core::trimAscii(t.substr(1)), e));
            close();
            return;
        }
        if (prevBlank && isSceneHeading(t)) {
            ElementView& e = push(Kind::SceneHeading, ln);
            setStripped(takeSceneNumber(t, e));
            close();
            return;
        }
        if (prevBlank && nextBlank && isTransitionLine(t)) {
            push(Kind::Transition, ln);
            setStripped(t);
            close();
            return;
        }
        if (prevBlank && !nextBlank) {
            const bool forced = t.front() == '@';
            std::string_view namePart = forced ? std::string_view{} : t.substr(0, t.find('('));
            if (!namePart.empty() && namePart.back() == '^') namePart.remove_suffix(1);
            if ((forced && t.size() > 1) || isUpperLine(namePart)) {
                ElementView& e = push(Kind::Character, ln);
                takeCue(t, forced, e);
                speaker_ = e;
                inDialogue_ = true;
                close();
                return;
            }
        }
        appendOrPush(Kind::Action, ln, core::trimAsciiRight(raw));
    }

    std::string_view input_;
    const std::function<void(const ElementView&)>& sink_;
    ElementView el_;        // the element being read
    bool have_ = false;     // el_ holds an element not yet handed out
    bool open_ = false;     // the next plain line may extend el_
    bool owned_ = false;    // el_'s text is in buf_ rather than a slice of a line
    std::string buf_;       // el_'s text when it had to be built
    std::string tmp_;       // scratch for emphasis removal
    ElementView speaker_;   // the last cue, while its dialogue lasts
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
        for (std::size_t i = 0; i < key.size() && eq; ++i) eq = core::asciiUpper(f.key[i]) == core::asciiUpper(key[i]);
        if (eq) return f.value;
    }
    return {};
}

std::string stripEmphasis(std::string_view s) {
    std::string out;
    return std::string(stripEmphasis(s, out));
}

namespace {

// Whether `s` holds an emphasis marker or a backslash: every line is asked,
// so the test looks at eight bytes at a time.
bool hasMarker(std::string_view s) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto hasByte = [](std::uint64_t w, char c) {
        const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
        return ((x - kOnes) & ~x & kHigh) != 0;
    };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (hasByte(w, '*') || hasByte(w, '_') || hasByte(w, '\\')) return true;
    }
    for (; i < s.size(); ++i)
        if (s[i] == '*' || s[i] == '_' || s[i] == '\\') return true;
    return false;
}

}  // namespace

std::string_view stripEmphasis(std::string_view s, std::string& out) {
    if (!hasMarker(s)) return s;
    const std::size_t n = s.size();
    // Dropped bytes are overwritten with the removal mark (a control byte that
    // accepted input never holds) and squeezed out at the end.
    out.assign(s);
    auto drop = [&](std::size_t k) { out[k] = kRemoved; };
    // The open marker of each kind: "*", "**", "***", "_".
    std::array<std::ptrdiff_t, 4> open = {-1, -1, -1, -1};
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (c == '\\' && i + 1 < n && (s[i + 1] == '*' || s[i + 1] == '_' || s[i + 1] == '\\')) {
            drop(i);
            i += 2;
            continue;
        }
        if (c != '*' && c != '_') {
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < n && s[i + run] == c) ++run;
        const bool before = i > 0 && !core::isAsciiSpace(s[i - 1]);
        const bool after = i + run < n && !core::isAsciiSpace(s[i + run]);
        int slot = -1;
        if (c == '*' && run <= 3) slot = int(run) - 1;
        if (c == '_' && run == 1) {
            slot = 3;
            // Underline markers sit at word edges, so snake_case names stay whole.
            const bool wordBefore = i > 0 && core::isAsciiAlnum(s[i - 1]);
            const bool wordAfter = i + 1 < n && core::isAsciiAlnum(s[i + 1]);
            if (wordBefore && wordAfter) slot = -1;
        }
        if (slot >= 0) {
            if (before && open[slot] >= 0) {
                for (std::size_t k = 0; k < run; ++k) {
                    drop(std::size_t(open[slot]) + k);
                    drop(i + k);
                }
                open[slot] = -1;
            } else if (after) {
                open[slot] = std::ptrdiff_t(i);
            }
        }
        i += run;
    }
    out.erase(std::remove(out.begin(), out.end(), kRemoved), out.end());
    return out;
}

std::vector<std::string> cueExtensions(std::string_view cue) {
    std::vector<std::string> out;
    const auto paren = cue.find('(');
    std::string_view rest = paren == std::string_view::npos ? std::string_view{} : cue.substr(paren);
    while (!rest.empty()) {
        const auto open = rest.find('(');
        if (open == std::string_view::npos) break;
        const auto close = rest.find(')', open);
        if (close == std::string_view::npos) break;
        auto ext = core::trimAscii(rest.substr(open + 1, close - open - 1));
        if (!ext.empty()) out.emplace_back(ext);
        rest.remove_prefix(close + 1);
    }
    return out;
}

core::Status ReadElements(std::string_view text, std::vector<TitleField>& titlePage, std::vector<Note>* notes,
                          const std::function<void(const ElementView&)>& sink) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    TRY(checkText(text));
    const std::size_t notesBefore = notes ? notes->size() : 0;
    LineSource src(text, findHidden(text, notes));
    if (notes && notes->size() > notesBefore) {
        std::vector<Note> mine(std::make_move_iterator(notes->begin() + std::ptrdiff_t(notesBefore)),
                               std::make_move_iterator(notes->end()));
        placeNotes(text, mine);
        notes->resize(notesBefore);
        for (auto& n : mine) notes->push_back(std::move(n));
    }

    Line ln;
    bool have = src.next(ln);
    while (have && isBlank(ln.text)) have = src.next(ln);
    std::string_view key, value;
    std::string tmp;
    if (have && titleKey(ln.text, key, value)) {
        while (have && !isBlank(ln.text)) {
            const std::string_view l = ln.text;
            if (!core::isAsciiSpace(l.front()) && titleKey(l, key, value)) {
                titlePage.push_back({std::string(key), std::string(stripEmphasis(value, tmp))});
            } else if (!titlePage.empty()) {
                auto& v = titlePage.back().value;
                if (!v.empty()) v += "\n";
                v += stripEmphasis(core::trimAscii(l), tmp);
            }
            have = src.next(ln);
        }
    }
    // Blank lines before the first element change nothing, so the reader may
    // start on the line the title page left it at.
    Reader(text, sink).run(src, have, ln);
    return {};
}

core::Result<Document> ParseDocument(std::string_view text) {
    Document doc;
    std::vector<std::string> extensions;  // of the cue whose dialogue is being read
    std::string_view extensionsOf;
    auto st = ReadElements(text, doc.titlePage, &doc.notes, [&](const ElementView& v) {
        Element e;
        e.kind = v.kind;
        e.text = std::string(v.text);
        e.line = v.line;
        e.lineCount = v.lineCount;
        e.column = v.column;
        e.lastLine = v.lastLine;
        e.endColumn = v.endColumn;
        e.sceneNumber = std::string(v.sceneNumber);
        e.forced = v.forced;
        e.name = std::string(v.name);
        if (!v.cue.empty()) {
            if (v.cue.data() != extensionsOf.data() || v.cue.size() != extensionsOf.size()) {
                extensions = cueExtensions(v.cue);
                extensionsOf = v.cue;
            }
            e.extensions = extensions;
        }
        e.dual = v.dual;
        e.depth = v.depth;
        doc.elements.push_back(std::move(e));
    });
    if (!st) return core::fail(st.error());
    return doc;
}

}  // namespace fountain
