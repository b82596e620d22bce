#include "daemon/json_value.h"

#include "core/json_read.h"
#include "core/json_write.h"

namespace oru::daemon {

core::Result<core::Value> parseJsonValue(std::string_view text) { return core::json::parseValue(text); }

core::Result<std::string> encodeJsonValue(const core::Value& v) {
    core::JsonWriter w;
    core::WriteValue(w, v);
    if (!w.ok()) return core::fail("json: unsupported value: NaN or infinite number");
    return w.take();
}

}  // namespace oru::daemon
