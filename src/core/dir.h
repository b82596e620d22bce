// Directory listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// The names of the entries of `dir` (without "." and ".."), sorted by byte
// order. Errors read "open <dir>: <reason>" and "<readOp> <dir>: <reason>".
Result<std::vector<std::string>> listDir(const std::string& dir, std::string_view readOp = "readdir");

}  // namespace core
