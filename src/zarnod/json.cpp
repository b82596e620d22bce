/*
 * Writes a core value tree as JSON text; errorJson builds a one-key map and goes through the same
 * writer.
 */
#include "zarnod/json.h"

#include "core/json_write.h"

namespace zarnod {

std::string jsonText(const core::Value& v) {
    core::JsonWriter w;
    core::WriteValue(w, v);
    return w.take();
}

std::string errorJson(std::string_view message) {
    return jsonText(core::Value(core::Map{{"error", core::Value(message)}}));
}

}  // namespace zarnod
