#include "cli/inspect_output.h"

#include <algorithm>

#include "cli/output.h"

namespace cli {

std::vector<const feedback::SignalEntry*> entriesByFirstSeen(const feedback::FeedbackState& state) {
    std::vector<const feedback::SignalEntry*> v;
    v.reserve(state.signals.size());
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

bool parseFlagsOrReport(Context& ctx, core::FlagSet& fs, const std::vector<std::string>& args,
                        std::vector<std::string>& rest) {
    fs.setOutput(ctx.err);
    auto parsed = fs.parse(args);
    if (!parsed) {
        err(ctx, "Error: failed to parse flags: " + parsed.error().message() + "\n");
        return false;
    }
    rest = std::move(*parsed);
    return true;
}

}  // namespace cli
