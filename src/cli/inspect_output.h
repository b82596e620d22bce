// Output helpers shared by the inspection and export commands (signals, signal,
// events, validate, snapshot, export).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "core/flags.h"
#include "core/json_write.h"
#include "feedback/index.h"

namespace cli {

// One subcommand of a command with several ("signals list", "export report", ...).
struct Subcommand {
    std::string_view name;
    int (*handler)(Invocation&, const std::vector<std::string>&);
};

// Runs the subcommand named by args[0] with the arguments after it. With no
// argument `missing` goes to standard error; an unknown name prints
// "Error: unknown subcommand '<name>'" and the valid names. Both return `failCode`.
int dispatchSubcommand(Invocation& ctx, const std::vector<std::string>& args, std::span<const Subcommand> table,
                       std::string_view missing, int failCode);

// The index's entries ordered by first-seen time, oldest first; entries seen at
// the same instant keep the order of their identifiers, so output is stable.
std::vector<const feedback::SignalEntry*> entriesByFirstSeen(const feedback::FeedbackState& state);

// Targets joined by ", ".
std::string joinTargets(const std::vector<std::string>& targets);

// Parses `args` with `fs` (whose messages go to the context's standard error);
// on failure prints "Error: failed to parse flags: <cause>\n" and returns false.
bool parseFlagsOrReport(Invocation& ctx, core::FlagSet& fs, const std::vector<std::string>& args,
                        std::vector<std::string>& rest);

}  // namespace cli
