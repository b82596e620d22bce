// Small text and path helpers used across the product: ASCII classes and case
// folding (the system compares keys, kinds and names without regard to ASCII
// case only; other letters stay as they are), ASCII white-space trimming, the
// parent directory of a path, UTF-8 sequence checks and the escaping of text
// bound for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

constexpr bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlnum(char c) { return isAsciiLower(c) || isAsciiUpper(c) || isAsciiDigit(c); }

// `s` without leading and trailing ASCII white space.
constexpr std::string_view trimAscii(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}
// `s` without trailing ASCII white space.
constexpr std::string_view trimAsciiRight(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}
inline std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiUpper(c);
    return out;
}

// Equal when compared without regard to ASCII case.
constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// byte there does not start one. Overlong forms, surrogates and values above
// U+10FFFF are invalid.
inline std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (n < 3 || !cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// Text for a terminal or a plain-text report. Story and project text may hold
// control sequences that a terminal would obey (move the cursor, retitle the
// window, set the clipboard through OSC 52); they are shown as visible escapes
// instead:
//   - C0 controls other than newline and tab, and DEL: "\x" and two lower-case
//     hex digits (ESC -> "\x1b");
//   - C1 controls U+0080..U+009F: "\u0080" .. "\u009f";
//   - each byte that is not part of valid UTF-8: "\x" and its two hex digits.
// Everything else, backslashes included, passes unchanged, so ordinary text is
// byte for byte the same. JSON output does not go through this: its encoder
// escapes control characters itself.
std::string terminalSafe(std::string_view s);
void appendTerminalSafe(std::string& out, std::string_view s);

// The directory part of `path`: "a/b/c" -> "a/b", "/a" -> "/", "a" -> ".",
// trailing separators ignored ("a/b/" -> "a").
std::string parentDir(std::string_view path);

}  // namespace core
