// One segment of a speech batch with fallback: generate on the segment's own
// provider; when that fails for a transient or configuration reason, generate
// once more on the first provider of the resolver's order that the batch's
// probes found up (probes are taken once per batch, never per segment).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/fallback.h"
#include "speech/tts.h"

namespace speech {

// The adapter a batch uses for one voice profile.
struct SegmentConfig {
    AdapterPtr adapter;
    std::string voiceID;    // the provider-side voice
    std::string sourceKey;
    std::string provider;
};

struct SegmentResult {
    std::optional<TTSResult> result;  // absent when skipped
    bool skip = false;
    std::string fallbackProvider;  // set when a substitute produced the audio
};

// level ("info", "warn"), message, attributes. Attribute values never hold a key.
using SegmentLog = std::function<void(std::string_view level, std::string_view message,
                                      const std::vector<std::pair<std::string, std::string>>& attrs)>;

// Fails only when the batch must stop: a cancelled generation, as
// "generate <kind> speech for <element>: <cause>". Any other failure is a
// skipped segment (logged through `log`, which may be null). A null resolver
// means no fallback.
core::Result<SegmentResult> GenerateWithFallback(const std::shared_ptr<core::Context>& ctx,
                                                 const FallbackResolver* resolver, const ProbeMap& probes,
                                                 const std::string& elementID, const std::string& kind,
                                                 const SegmentConfig& config, TTSRequest req,
                                                 const SegmentLog& log);

}  // namespace speech
