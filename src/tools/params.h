// Readers over a request's parameter map: the daemon's protocol params, the
// outside tool's command options and workflow options all read values the
// same way through these four.
#pragma once

#include <cstdint>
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

// A number as it is; a string read as a decimal floating-point number (an
// optional sign, digits, fraction, exponent; a string that does not read
// whole, or reads out of range, gives 0); `def` for a missing key, an absent
// map or any other type.
double floatParam(const core::Map* params, std::string_view key, double def = 0);
inline double floatParam(const core::Map& params, std::string_view key, double def = 0) {
    return floatParam(&params, key, def);
}

// The value when it is a boolean, else `def`.
bool boolParam(const core::Map* params, std::string_view key, bool def);
inline bool boolParam(const core::Map& params, std::string_view key, bool def) { return boolParam(&params, key, def); }

// An integer as it is; a floating-point number truncated toward zero (only
// when it fits in an int64, so no out-of-range conversion ever happens); a
// string whose beginning reads as a decimal integer (leading white space and a
// sign allowed, text after the digits ignored); anything else `def`.
std::int64_t intParam(const core::Map* params, std::string_view key, std::int64_t def);
inline std::int64_t intParam(const core::Map& params, std::string_view key, std::int64_t def) {
    return intParam(&params, key, def);
}

}  // namespace tools
