// Readers over a request's parameter map (protocol params, workflow options).
#pragma once

#include <string>
#include <string_view>

#include "core/value.h"

namespace tools {

// The value trimmed of white space when it is a string that is not empty after
// trimming; else `def` (missing key, absent map, any other type).
std::string stringParam(const core::Map* params, std::string_view key, std::string_view def = {});
inline std::string stringParam(const core::Map& params, std::string_view key, std::string_view def = {}) {
    return stringParam(&params, key, def);
}

// An integer or float as a number; a string parsed as a decimal float (a string
// that does not parse gives 0); `def` for a missing key, an absent map or any
// other type.
double floatParam(const core::Map* params, std::string_view key, double def = 0);
inline double floatParam(const core::Map& params, std::string_view key, double def = 0) {
    return floatParam(&params, key, def);
}

}  // namespace tools
