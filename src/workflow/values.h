// Blackboard values as they leave a run (events, results, journals) and the
// analysis scope record.
#pragma once

#include <optional>
#include <string_view>

#include "core/value.h"
#include "story/scope.h"

namespace core {
class JsonWriter;
}

namespace workflow {

// Blackboard keys that hold credentials. They never reach an event, a result,
// a journal or a log; inside map values the provider profile's key fields
// ("apiKey", "api_key") are dropped likewise.
bool IsCredentialKey(std::string_view key);

// The value as it may travel: every byte string at any depth becomes
// "[N bytes]", NaN and infinite floats become null, credential keys inside maps
// are dropped. Records (signals, scopes) are kept: they write their own JSON.
core::Value Sanitize(const core::Value& v);
// Writes Sanitize(v) without building it (journals write every entry).
void WriteSanitized(core::JsonWriter& w, const core::Value& v);

// The analysis scope as a blackboard value (a record written as {kind, targets}).
core::Value ScopeValue(story::Scope s);
// A scope from a blackboard value: the record above, or a map with "kind" and
// "targets". nullopt for anything else.
std::optional<story::Scope> ScopeFromValue(const core::Value& v);

}  // namespace workflow
