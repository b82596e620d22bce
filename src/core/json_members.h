// Record members with an omission rule: written only when they hold something
// (a non-empty string, list or map, a non-zero number). Every record writer
// that leaves out empty members uses these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.h"

namespace core {

inline void optString(JsonWriter& w, std::string_view k, const std::string& v) {
    if (!v.empty()) w.member(k, v);
}

inline void optInt(JsonWriter& w, std::string_view k, std::int64_t v) {
    if (v == 0) return;
    w.key(k);
    w.integer(v);
}

inline void optFloat(JsonWriter& w, std::string_view k, double v) {
    if (v != 0) w.member(k, v);
}

inline void optList(JsonWriter& w, std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.key(k);
    w.stringList(v, false);
}

inline void optMap(JsonWriter& w, std::string_view k, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    w.key(k);
    w.beginObject();
    for (const auto& [mk, mv] : m) w.member(mk, mv);
    w.endObject();
}

}  // namespace core
