#include "core/error.h"

#include <cctype>
#include <cstring>

namespace core {

Error errnoError(std::string_view op, std::string_view path, int err) {
    // Lower-case system texts read naturally after a colon: "open x: no such file or directory".
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    std::string msg;
    msg.reserve(op.size() + path.size() + text.size() + 4);
    msg.append(op);
    if (!path.empty()) {
        msg.push_back(' ');
        msg.append(path);
    }
    msg.append(": ");
    msg.append(text);
    const char* code = err == ENOENT ? "not_found" : err == EACCES || err == EPERM ? "permission" : "";
    return Error(std::move(msg), code);
}

}  // namespace core
