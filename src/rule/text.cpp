#include "rule/text.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "core/json_write.h"
#include "core/text.h"

namespace rule {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; `len` gets its length. An invalid or
// truncated sequence yields U+FFFD with length 1, so each bad byte is replaced
// on its own.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        const int c1 = cont(1);
        if (c1 < 0) return kReplacement;
        len = 2;
        return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 < 0 || c2 < 0) return kReplacement;
        const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
        len = 3;
        return cp;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 < 0 || c2 < 0 || c3 < 0) return kReplacement;
        const char32_t cp = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) |
                            (char32_t(c2) << 6) | char32_t(c3);
        if (cp < 0x10000 || cp > 0x10FFFF) return kReplacement;
        len = 4;
        return cp;
    }
    return kReplacement;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// White space as Unicode defines it for trimming: the ASCII controls \t..\r
// and space, NEL, NBSP and the space separators.
bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The upper-case mapping comes from the C library's built-in C.UTF-8 tables,
// opened once and independent of the process locale. Without them only ASCII
// letters are mapped.
char32_t toUpperRune(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8 == locale_t(0)) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string asciiLowerRepairingUtf8(std::string_view s) {
    return core::asciiLower(core::isValidUtf8(s) ? s : std::string_view(core::toValidUtf8(s)));
}

std::string normalizeCharacterName(std::string_view name) {
    // Trim: find the first and last characters that are not white space.
    std::size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < name.size()) {
        std::size_t len = 0;
        const char32_t c = decodeAt(name, i, len);
        // A bad byte decodes as U+FFFD, which is not white space, so it stays.
        if (!isUnicodeSpace(c)) {
            if (!seen) begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    if (!seen) return {};
    const std::string_view t = name.substr(begin, end - begin);

    std::string out;
    out.reserve(t.size());
    if (isAscii(t)) {
        for (char c : t) out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
        return out;
    }
    for (std::size_t k = 0; k < t.size();) {
        std::size_t len = 0;
        appendUtf8(out, toUpperRune(decodeAt(t, k, len)));
        k += len;
    }
    return out;
}

std::string formatOneDecimal(double value) { return fmt::format("{:.1f}", value); }

double percentOf(long long count, long long total) {
    return static_cast<double>(count) * 100.0 / static_cast<double>(total);
}

}  // namespace rule
