/*
 * Converts between JSON text and core::Value and repairs one kind of input the parser refuses.
 * Parsing first tries the text as it stands; only when that fails is a copy with its lone
 * surrogate escapes replaced parsed in a second attempt, so ordinary input pays nothing for the
 * repair. The functions here keep no state between calls.
 */
#include "daemon/json_value.h"

#include "core/json_read.h"
#include "core/json_write.h"

namespace oru::daemon {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at `t[i]` (the backslash), or -1.
int escapedUnit(std::string_view t, std::size_t i) {
    // The length is checked first, so callers may pass a position at or near the end of the text
    // and get -1.
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hexDigit(t[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

bool replaceLoneSurrogates(std::string_view text, std::string& out) {
    bool changed = false;
    out.clear();
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const int unit = escapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = escapedUnit(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
            } else {
                out.append("\\ufffd");
                i += 6;
                changed = true;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.append("\\ufffd");
            i += 6;
            changed = true;
        } else {
            // Taking both characters together keeps an escaped quote from ending the string, and
            // an escaped backslash before "ud800" from looking like a surrogate escape.
            out.append(text.substr(i, 2));  // any other escape (a \uXXXX goes on as plain digits)
            i += 2;
        }
    }
    return changed;
}

core::Result<core::Value> parseJsonValue(std::string_view text) {
    auto v = core::json::parseValue(text);
    if (v) return v;
    std::string fixed;
    if (text.find("\\u") != std::string_view::npos && replaceLoneSurrogates(text, fixed))
        if (auto again = core::json::parseValue(fixed)) return again;
    // The error of the first attempt is returned, so it refers to the caller's text and not to the
    // repaired copy.
    return v;
}

core::Result<std::string> encodeJsonValue(const core::Value& v) {
    core::JsonWriter w;
    core::WriteValue(w, v);
    if (!w.ok()) return core::fail("json: unsupported value: NaN or infinite number");
    return w.take();
}

}  // namespace oru::daemon
