// Small text and path helpers used across the product: ASCII classes and case
// folding (the system compares keys, kinds and names without regard to ASCII
// case only; other letters stay as they are), ASCII white-space trimming and
// the parent directory of a path.
#pragma once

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

// The directory part of `path`: "a/b/c" -> "a/b", "/a" -> "/", "a" -> ".",
// trailing separators ignored ("a/b/" -> "a").
std::string parentDir(std::string_view path);

}  // namespace core
