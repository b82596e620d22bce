#include "workflow/completion.h"

#include <cmath>
#include <limits>
#include <thread>

#include "storage/emitter.h"

namespace workflow {

std::int64_t CountFromMap(const core::Map& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) return 0;
    if (auto i = it->second.asInt()) return *i;
    if (auto u = it->second.asUint()) return *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(*u);
    if (it->second.kind() == core::Value::Kind::Float) {
        double d = *it->second.toFloat();
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
        return static_cast<std::int64_t>(d);
    }
    return 0;
}

CompletionHook DefaultCompletionHook(std::function<void(std::string_view)> warn) {
    return [warn = std::move(warn)](const ContextPtr&, const core::Map& bb, const RunParams& params) {
        if (params.projectPath.empty()) return;
        storage::CompositionCompletedPayload payload;
        payload.sceneCount = CountFromMap(bb, "scene_count");
        payload.characterCount = CountFromMap(bb, "character_count");
        // Deciding whether and where to send happens here, on the run's
        // thread, so a warning reaches a log that lives as long as the run;
        // only the request itself outlives it.
        storage::Emitter emitter;
        emitter.warn = warn;
        auto prepared = emitter.prepare(params.projectPath, payload);
        if (!prepared.request) return;
        std::thread([req = std::move(*prepared.request)] {
            auto ctx = core::Context::background()->withTimeout(std::chrono::seconds(5));
            (void)storage::Emitter{}.send(ctx, req);
        }).detach();
    };
}

}  // namespace workflow
