/*
 * Turns errno values into Error objects whose text names the operation, the path if there is one,
 * and the reason.
 */
#include "core/error.h"

#include <cstring>

namespace core {

std::string sysText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error errnoError(std::string_view op, std::string_view path, int err) {
    const std::string text = sysText(err);
    std::string msg;
    msg.reserve(op.size() + path.size() + text.size() + 4);
    msg.append(op);
    if (!path.empty()) {
        msg.push_back(' ');
        msg.append(path);
    }
    msg.append(": ");
    msg.append(text);
    // Other errno values get an empty code, which is() never matches, leaving callers only the
    // text.
    const char* code = err == ENOENT ? "not_found" : err == EACCES || err == EPERM ? "permission" : "";
    return Error(std::move(msg), code);
}

}  // namespace core
