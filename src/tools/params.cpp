#include "tools/params.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/fs.h"

namespace tools {

std::string stringParam(const core::Map* params, std::string_view key, std::string_view def) {
    if (!params) return std::string(def);
    auto it = params->find(key);
    if (it == params->end()) return std::string(def);
    const std::string* s = it->second.asString();
    if (!s) return std::string(def);
    std::string_view t = core::trimSpace(*s);
    if (t.empty()) return std::string(def);
    return std::string(t);
}

double floatParam(const core::Map* params, std::string_view key, double def) {
    if (!params) return def;
    auto it = params->find(key);
    if (it == params->end()) return def;
    const core::Value& v = it->second;
    if (const std::string* s = v.asString()) {
        // A decimal floating-point text; anything else reads as 0.
        const std::string& text = *s;
        if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 0;
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || errno == ERANGE) return 0;
        return d;
    }
    if (auto f = v.toFloat()) return *f;
    return def;
}

}  // namespace tools
