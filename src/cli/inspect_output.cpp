#include "cli/inspect_output.h"

#include <algorithm>

#include "cli/output.h"

namespace cli {

int writeJsonResult(Context& ctx, std::string_view command, int indent, bool ok,
                    const std::function<void(core::JsonWriter&)>& data) {
    core::JsonWriter w(indent);
    w.beginObject();
    w.member("command", command);
    w.key("data");
    data(w);
    w.member("ok", ok);
    w.endObject();
    if (!w.ok()) {
        err(ctx, "Error encoding JSON: json: unsupported value: NaN or infinity\n");
        return 3;
    }
    w.str().push_back('\n');
    out(ctx, w.str());
    return 0;
}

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
