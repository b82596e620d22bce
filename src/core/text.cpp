/*
 * Cuts paths down to their directory part and copies text with control bytes turned into visible
 * escapes. terminalSafe only wraps appendTerminalSafe, which scans byte by byte and relies on
 * utf8SequenceLength for anything from 0x80 up.
 */
#include "core/text.h"

namespace core {

std::string parentDir(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    // Repeated separators can leave a trailing one here: "a//b" gives "a/", which the loop trims
    // to "a".
    std::string_view dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return std::string(dir);
}

void appendTerminalSafe(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&](const char* prefix, unsigned char c) {
        out.append(prefix);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    };
    std::size_t start = 0;  // start of the pending run copied as it is
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
            ++i;
            continue;
        }
        std::size_t n = 1;
        if (c >= 0x80) {
            n = utf8SequenceLength(s, i);
            // C1 controls are encoded as C2 80 to C2 9F, so being valid UTF-8 is not enough to
            // pass.
            const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
            if (n != 0 && !c1) {
                i += n;
                continue;
            }
        }
        out.append(s.data() + start, i - start);
        // Only a C1 pair arrives with n == 2. ASCII controls have 1 and invalid bytes 0; both
        // advance one byte, so the next byte is judged afresh.
        if (n == 2) {
            escape("\\u00", static_cast<unsigned char>(s[i + 1]));
            i += 2;
        } else {
            escape("\\x", c);
            ++i;
        }
        start = i;
    }
    out.append(s.data() + start, s.size() - start);
}

std::string terminalSafe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendTerminalSafe(out, s);
    return out;
}

}  // namespace core
