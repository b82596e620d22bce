// Report output shared by the command handlers.
#pragma once

#include <functional>
#include <string_view>

#include "cli/context.h"
#include "core/json_write.h"

namespace cli {

// Writes {"command":..., "data":..., "ok":<ok>} and a newline to standard
// output, compact (indent 0) or indented; `data` writes the data value.
// Returns 0, or 3 after "Error encoding JSON: ..." when a value cannot be encoded.
int writeJsonEnvelope(Context& ctx, std::string_view command, int indent,
                      const std::function<void(core::JsonWriter&)>& data, bool ok = true);

// Writes text to the context's standard output / error.
void out(Context& ctx, std::string_view text);
void err(Context& ctx, std::string_view text);

}  // namespace cli
