/*
 * Builds loopback page addresses: `DashboardUrl` picks the page and `PageUrl` joins the parts
 * without escaping, so the project path must go through `QueryEscape` first.
 */
#include "tray/core/urls.h"

namespace tray {

std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned keeps `c >> 4` within 0 to 15 for bytes above 0x7F: 0xC3 gives indexes 12 and 3,
    // hence "%C3".
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string PageUrl(int port, std::string_view page) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(page);
}

std::string DashboardUrl(int port, const std::vector<ProjectInfo>& projects) {
    // `front()` below needs a non-empty list.
    if (projects.empty()) return PageUrl(port, "/projects/");
    return PageUrl(port, "/dashboard/?projectPath=" + QueryEscape(projects.front().path));
}

}  // namespace tray
