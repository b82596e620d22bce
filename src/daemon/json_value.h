// Generic JSON values of the wire protocol and of events.jsonl as core::Value.
//
// Integers become Int (Uint above the int64 range), other numbers Float; object
// keys are sorted and a later duplicate key wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace oru::daemon {

// Parses one JSON document. The parser is per thread, so this may be called
// from any thread. A lone UTF-16 surrogate escape ("\ud800" without its
// pair), which the parser refuses, is read as U+FFFD, as the clients' own
// decoders and this system's readers of outside text take it.
core::Result<core::Value> parseJsonValue(std::string_view text);
// Copies `text` with each lone surrogate escape inside its strings replaced by
// "\ufffd"; false when there was none.
bool replaceLoneSurrogates(std::string_view text, std::string& out);

// The canonical compact JSON text of `v`; an error when it cannot be encoded
// (a NaN or infinite float).
core::Result<std::string> encodeJsonValue(const core::Value& v);

// A list of strings as the protocol carries it: null when empty.
inline core::Value nullOrStringList(const std::vector<std::string>& v) {
    return v.empty() ? core::Value() : core::StringList(v);
}

}  // namespace oru::daemon
