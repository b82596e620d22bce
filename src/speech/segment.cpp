/*
 * Produces one audio segment in at most two attempts: one on the configured adapter and, if need
 * be, one on a substitute named by the resolver. The class of the first error picks the route: a
 * cancellation fails the call, a permanent error skips the segment, and other errors go on to the
 * resolver. From there each step that cannot go on logs a warning and returns the shared skipped
 * result, except that a cancelled second attempt also fails the call.
 */
#include "speech/segment.h"

#include "failure/classify.h"

namespace speech {

core::Result<SegmentResult> GenerateWithFallback(const std::shared_ptr<core::Context>& ctx,
                                                 const FallbackResolver* resolver, const ProbeMap& probes,
                                                 const std::string& elementID, const std::string& kind,
                                                 const SegmentConfig& config, TTSRequest req,
                                                 const SegmentLog& log) {
    // Drops the message when there is no log, so the exits below need no null check of their own.
    auto emit = [&](std::string_view level, std::string_view msg,
                    std::vector<std::pair<std::string, std::string>> attrs) {
        if (log) log(level, msg, attrs);
    };
    SegmentResult skipped;
    skipped.skip = true;

    const std::string language = req.Language;
    // A missing adapter becomes an error value and so takes the same classification path as a
    // failed generation. Generate takes its request by value, which leaves req whole for a second
    // attempt.
    auto first = config.adapter ? config.adapter->Generate(ctx, req)
                                : core::Result<TTSResult>(core::fail(config.provider + ": no adapter"));
    if (first) return SegmentResult{std::move(*first), false, ""};
    const core::Error& err = first.error();
    switch (failure::ClassifyError(err)) {
        case failure::ErrorCategory::Cancelled:
            return core::fail(core::Error::wrap("generate " + kind + " speech for " + elementID, err));
        case failure::ErrorCategory::Permanent:
            emit("warn", "tts: permanent error, skipping segment",
                 {{"element_id", elementID}, {"provider", config.provider}, {"error", err.message()}});
            return skipped;
        default: break;
    }
    if (!resolver) {
        emit("warn", "tts: skipping segment (no fallback resolver)",
             {{"element_id", elementID}, {"provider", config.provider}, {"error", err.message()}});
        return skipped;
    }
    auto resolved = resolver->Resolve(config.provider, language, probes);
    if (!resolved) {
        emit("warn", "tts: skipping segment after fallback resolution failed",
             {{"element_id", elementID}, {"preferred_provider", config.provider}, {"reason", resolved.error().message()}});
        return skipped;
    }
    const auto& [substitute, voice] = *resolved;
    // Without this check the segment would go a second time to the provider that has just failed.
    if (substitute == config.provider) {
        emit("warn", "tts: skipping segment (fallback resolved to same provider)",
             {{"element_id", elementID}, {"provider", config.provider}});
        return skipped;
    }
    auto adapter = resolver->newAdapter(substitute, "", "");
    if (!adapter) {
        emit("warn", "tts: skipping segment after fallback adapter creation failed",
             {{"element_id", elementID}, {"preferred_provider", config.provider}, {"reason", adapter.error().message()}});
        return skipped;
    }
    // A voice id is in its backend's own terms, so the first provider's id is replaced by the one
    // resolved for the substitute. The other fields are sent unchanged.
    req.ProfileID = voice;
    auto second = (*adapter)->Generate(ctx, req);
    if (!second) {
        // The error is not classified again here: a permanent failure of the substitute skips the
        // segment like the rest.
        if (second.error().is(core::kCanceled))
            return core::fail(core::Error::wrap("generate " + kind + " speech for " + elementID, second.error()));
        emit("warn", "tts: skipping segment after fallback generate failed",
             {{"element_id", elementID}, {"preferred_provider", config.provider}, {"reason", second.error().message()}});
        return skipped;
    }
    emit("info", "tts: used fallback provider for " + kind + " segment",
         {{"element_id", elementID},
          {"preferred_provider", config.provider},
          {"fallback_provider", substitute},
          {"language", language}});
    return SegmentResult{std::move(*second), false, substitute};
}

}  // namespace speech
