// Voice profiles: a voice-profile id (the user-facing name of a voice) is
// turned into everything an adapter needs by the outside tool's
// "voice resolve <id>" command.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace speech {

// The tool's answer; JSON keys in the comments. Carries a secret (APIKey):
// never log or show it.
struct ResolvedProfile {
    std::string Provider;         // provider: a name for NewTTSAdapter, never empty
    std::string ProviderVoiceID;  // providerVoiceId: the voice in the provider's terms
    std::string Endpoint;         // endpoint: empty means the adapter's default
    std::string APIKey;           // apiKey
    std::string VoiceName;        // voiceName: display name
    std::string Language;         // language
    std::string SourceKey;        // sourceKey: colon-separated origin key
};

// Runs `<toolsPath> voice resolve <id>` ("zarno-tools" on the search path when
// toolsPath is empty) under the context and decodes its standard output.
// Failures: "resolve voice profile %q: %w" (the run: exit status and the
// tool's trimmed standard error), "parse voice resolve output: %w" (never
// quoting the output, which holds the key), "voice profile %q resolved with
// empty provider".
core::Result<ResolvedProfile> resolveVoiceProfileConfig(const std::shared_ptr<core::Context>& ctx,
                                                        const std::string& voiceProfileID,
                                                        const std::string& toolsPath);

}  // namespace speech
