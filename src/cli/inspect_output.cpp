/*
 * Building blocks for command handlers: choosing a handler from a table, ordering and joining
 * values for display, and parsing flags. No state is kept between calls. Failures are printed
 * through err() and returned as a value, the caller's failCode or false, so the caller decides how
 * to exit.
 */
#include "cli/inspect_output.h"

#include <algorithm>

#include "cli/output.h"

namespace cli {

int dispatchSubcommand(Invocation& ctx, const std::vector<std::string>& args, std::span<const Subcommand> table,
                       std::string_view missing, int failCode) {
    if (args.empty()) {
        err(ctx, missing);
        return failCode;
    }
    // Names must match exactly, case included, and the first match wins. The handler gets a copy
    // without its own name: {"list", "--all"} reaches it as {"--all"}.
    for (const auto& sub : table)
        if (args[0] == sub.name) return sub.handler(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
    std::string text = "Error: unknown subcommand '" + args[0] + "'\nValid subcommands: ";
    for (std::size_t i = 0; i < table.size(); ++i) text += (i ? ", " : "") + std::string(table[i].name);
    err(ctx, text + "\n");
    return failCode;
}

std::vector<const feedback::SignalEntry*> entriesByFirstSeen(const feedback::FeedbackState& state) {
    std::vector<const feedback::SignalEntry*> v;
    v.reserve(state.signals.size());
    // These pointers refer to entries inside `state.signals`, so the result must not outlive
    // `state`.
    for (const auto& [id, e] : state.signals) v.push_back(&e);
    // The map is ordered by identifier, so a stable sort keeps that order among equal times.
    std::stable_sort(v.begin(), v.end(), [](const auto* a, const auto* b) { return a->firstSeen < b->firstSeen; });
    return v;
}

std::string joinTargets(const std::vector<std::string>& targets) {
    std::string s;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i) s += ", ";
        s += targets[i];
    }
    return s;
}

bool parseFlagsOrReport(Invocation& ctx, core::FlagSet& fs, const std::vector<std::string>& args,
                        std::vector<std::string>& rest) {
    fs.setOutput(ctx.err);
    auto parsed = fs.parse(args);
    if (!parsed) {
        err(ctx, "Error: failed to parse flags: " + parsed.error().message() + "\n");
        return false;
    }
    // Assigned only on success; after a failure `rest` still holds what the caller passed in.
    rest = std::move(*parsed);
    return true;
}

}  // namespace cli
