/*
 * Reads typed values out of a loosely typed parameter map and falls back to the caller's default
 * when a value is missing or has the wrong type. The readers share one lookup that treats an
 * absent map like a missing key, then differ in what they convert: text and booleans are taken
 * only as such, while numbers may also come from strings.
 */
#include "tools/params.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/fs.h"

namespace tools {

namespace {

const core::Value* find(const core::Map* params, std::string_view key) {
    if (!params) return nullptr;
    auto it = params->find(key);
    return it == params->end() ? nullptr : &it->second;
}

// A float truncated toward zero when the result fits in an int64.
std::optional<std::int64_t> truncated(double f) {
    // 2^63 is exact as a double, but the largest int64, 2^63 - 1, is not and would round up to it.
    // So the upper bound is excluded and the lower one, -2^63, is allowed.
    constexpr double kTwo63 = 9223372036854775808.0;
    f = std::trunc(f);
    if (!std::isfinite(f) || f < -kTwo63 || f >= kTwo63) return std::nullopt;
    return std::int64_t(f);
}

}  // namespace

std::string stringParam(const core::Map* params, std::string_view key, std::string_view def) {
    const core::Value* v = find(params, key);
    const std::string* s = v ? v->asString() : nullptr;
    if (!s) return std::string(def);
    std::string_view t = core::trimSpace(*s);
    return t.empty() ? std::string(def) : std::string(t);
}

double floatParam(const core::Map* params, std::string_view key, double def) {
    const core::Value* v = find(params, key);
    if (!v) return def;
    if (const std::string* s = v->asString()) {
        std::string_view t = *s;
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        // The plus sign was removed because from_chars does not accept one. Without this check
        // "+-5" would then read as -5.
        if (t.empty() || (t.front() == '-' && s->front() == '+')) return 0;
        double d = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
        return d;
    }
    if (auto f = v->toFloat()) return *f;
    return def;
}

bool boolParam(const core::Map* params, std::string_view key, bool def) {
    const core::Value* v = find(params, key);
    auto b = v ? v->asBool() : std::nullopt;
    return b ? *b : def;
}

std::int64_t intParam(const core::Map* params, std::string_view key, std::int64_t def) {
    const core::Value* v = find(params, key);
    if (!v) return def;
    if (auto i = v->asInt()) return *i;
    if (auto u = v->asUint())
        return *u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(*u) : def;
    if (v->kind() == core::Value::Kind::Float || v->kind() == core::Value::Kind::Number) {
        // Range-checked before converting: a float beyond int64 has no integer value.
        auto f = v->toFloat();
        auto n = f ? truncated(*f) : std::nullopt;
        return n ? *n : def;
    }
    if (const std::string* s = v->asString()) {
        std::size_t i = 0;
        while (i < s->size() && ((*s)[i] == ' ' || (*s)[i] == '\t' || (*s)[i] == '\n' || (*s)[i] == '\r')) ++i;
        const char* b = s->data() + i;
        const char* e = s->data() + s->size();
        if (b < e && *b == '+') ++b;
        std::int64_t n = 0;
        // The end pointer is not checked, so "12px" gives 12, while "px" or a number beyond int64
        // gives the default.
        auto r = std::from_chars(b, e, n);
        return r.ec == std::errc() ? n : def;
    }
    return def;
}

}  // namespace tools
