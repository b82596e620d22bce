// JSON texts of zarnod's answers and records (the system's canonical form, so
// "<", ">" and "&" in story text leave as \u003c, \u003e, \u0026).
#pragma once

#include <string>

#include "core/value.h"

namespace zarnod {

std::string jsonText(const core::Value& v);
// {"error": message}
std::string errorJson(std::string_view message);

}  // namespace zarnod
