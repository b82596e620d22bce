/*
 * Forwards parseJson to the core JSON reader, adding no checks.
 */
#include "storygraph/json_value.h"

#include "core/json_read.h"

namespace storygraph {

core::Result<core::Value> parseJson(std::string_view text) { return core::json::parseValue(text); }

}  // namespace storygraph
