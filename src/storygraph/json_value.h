// Small JSON documents (entity data, profiles, model answers) as core::Value.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace storygraph {

// Objects become maps (a later duplicate key wins), integers Int/Uint, other
// numbers Float. Errors read like the JSON reader's ("unexpected end of JSON input").
core::Result<core::Value> parseJson(std::string_view text);

}  // namespace storygraph
