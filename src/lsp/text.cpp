/*
 * Converts between the editor's line and UTF-16 column positions and byte offsets in UTF-8 text,
 * and applies edits given in those positions. A conversion looks up the line in a table of line
 * starts, then walks that line, with seqAt deciding how many bytes and units a character takes.
 * Edits change the text and rebuild the table in the same call, because every lookup relies on the
 * two agreeing.
 */
#include "lsp/text.h"

#include <algorithm>
#include <cstring>

namespace lsp {

namespace {

// The byte length of the UTF-8 sequence that starts with `c` (1 for a byte that
// cannot start one), and the UTF-16 units the character takes.
struct Seq {
    int bytes;
    int units;
};
Seq seqAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as a single odd byte, so a caller's walk
    // still advances and ends.
    if (i + n > s.size()) return {1, 1};
    for (int k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 1};
    return {n, n == 4 ? 2 : 1};
}

}  // namespace

int utf16Length(std::string_view s) {
    int units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++units, ++i;
            continue;
        }
        const Seq q = seqAt(s, i);
        units += q.units;
        i += q.bytes;
    }
    return units;
}

std::size_t utf8PrefixFor16(std::string_view s, int units) {
    std::size_t i = 0;
    while (i < s.size() && units > 0) {
        const Seq q = seqAt(s, i);
        // With one unit left, a two-unit character stops the walk in front of it, so the offset
        // never splits a pair.
        if (q.units > units) break;
        units -= q.units;
        i += q.bytes;
    }
    return i;
}

bool isBlank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; });
}

std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

void Text::index() {
    lineStarts_.clear();
    lineStarts_.push_back(0);
    const char* d = text_.data();
    const std::size_t n = text_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = d[i];
        if (c == '\n') lineStarts_.push_back(std::uint32_t(i + 1));
        else if (c == '\r') {
            // Taking the pair in one step makes it one line break: "a\r\nb" has its starts at 0
            // and 3.
            if (i + 1 < n && d[i + 1] == '\n') ++i;
            lineStarts_.push_back(std::uint32_t(i + 1));
        }
    }
}

std::size_t Text::lineStart(int line) const {
    if (line < 0) return 0;
    if (line >= lineCount()) return text_.size();
    return lineStarts_[std::size_t(line)];
}

std::string_view Text::line(int line) const {
    if (line < 0 || line >= lineCount()) return {};
    const std::size_t from = lineStarts_[std::size_t(line)];
    std::size_t to = line + 1 < lineCount() ? lineStarts_[std::size_t(line) + 1] : text_.size();
    if (to > from && text_[to - 1] == '\n') --to;
    if (to > from && text_[to - 1] == '\r') --to;
    return std::string_view(text_).substr(from, to - from);
}

std::size_t Text::offsetOf(Position p) const {
    if (p.line < 0) return 0;
    if (p.line >= lineCount()) return text_.size();
    const std::string_view l = line(p.line);
    return lineStarts_[std::size_t(p.line)] + utf8PrefixFor16(l, std::max(p.character, 0));
}

Position Text::positionOf(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), std::uint32_t(offset));
    const int ln = int(it - lineStarts_.begin()) - 1;
    const std::string_view l = line(ln);
    std::size_t col = std::min(offset - lineStarts_[std::size_t(ln)], l.size());
    // Back to the start of the character the offset falls in.
    while (col > 0 && col < l.size() && (static_cast<unsigned char>(l[col]) & 0xC0) == 0x80) --col;
    return {ln, utf16Length(l.substr(0, col))};
}

int Text::column16(int line, std::size_t byteColumn) const {
    const std::string_view l = this->line(line);
    return utf16Length(l.substr(0, std::min(byteColumn, l.size())));
}

void Text::replace(Range range, std::string_view with) {
    // Both offsets are taken before the edit, while the table still describes the old text.
    std::size_t from = offsetOf(range.start), to = offsetOf(range.end);
    if (to < from) std::swap(from, to);
    text_.replace(from, to - from, with);
    index();
}

void Text::assign(std::string text) {
    text_ = std::move(text);
    index();
}

}  // namespace lsp
