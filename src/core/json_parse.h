// The one entry point for reading a small JSON document (entity data, profiles,
// a tool's or a model's answer) into the product's generic value. Light on
// purpose: it names no parser type, so any file may include it.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace core::json {

// Objects become maps (keys sorted, a later duplicate key wins), integers
// Int (Uint above the int64 range), other numbers Float. Errors read like the
// record reader's ("unexpected end of JSON input").
Result<Value> parseValue(std::string_view text);

}  // namespace core::json
