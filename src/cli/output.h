// Report output shared by the command handlers.
#pragma once

#include <functional>
#include <string_view>

#include "cli/context.h"
#include "core/json_write.h"

namespace cli {

// The one writer of the report envelope {"command":..., "data":..., "ok":<ok>}
// followed by a newline, into `w` (which may stream to a sink); `data` writes
// the data value. Every JSON report of the commands goes through it.
void writeEnvelope(core::JsonWriter& w, std::string_view command,
                   const std::function<void(core::JsonWriter&)>& data, bool ok = true);

// Writes the envelope to standard output, compact (indent 0) or indented.
// Returns 0, or 3 after "Error encoding JSON: ..." when a value cannot be encoded.
int writeJsonEnvelope(Invocation& ctx, std::string_view command, int indent,
                      const std::function<void(core::JsonWriter&)>& data, bool ok = true);

// Writes a text report / a diagnostic to the context's standard output /
// error. Control characters in them (story and project text can hold terminal
// escape sequences) are shown as visible escapes (core::terminalSafe).
void out(Invocation& ctx, std::string_view text);
void err(Invocation& ctx, std::string_view text);
// Writes JSON (or other encoded data) to standard output as it is.
void outJson(Invocation& ctx, std::string_view json);

// Flushes standard output and checks that everything written reached it. When
// something did not (a full disk, a closed pipe) and the command otherwise
// succeeded, prints "Error: failed to write output: write /dev/stdout: <reason>"
// and gives 3; otherwise gives `exitCode` back.
int finishOutput(Invocation& ctx, int exitCode);

}  // namespace cli
