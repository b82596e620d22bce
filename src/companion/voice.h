// Voice profiles: the user-facing names of voices, resolved into what a
// speech adapter needs.
//
// Built-in profiles use the offline espeak-ng voice, so a fresh install can
// cast a table read with no service and no key: "narrator" and a handful of
// distinct voices. A user file adds or replaces profiles:
// $XDG_CONFIG_HOME/zarno/voices.json, else ~/.config/zarno/voices.json:
//
//   {"profiles": {"maren": {"provider": "elevenlabs", "providerVoiceId": "abc",
//                           "apiKeyEnv": "ELEVENLABS_API_KEY", "voiceName": "Maren",
//                           "language": "en", "endpoint": "", "sourceKey": ""}}}
//
// (the profiles may also stand at the top level). A key is never stored in the
// file: a profile names the environment variable that holds it ("apiKeyEnv"),
// and a file that holds an "apiKey" is refused.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace companion {

struct VoiceProfile {
    std::string id;
    std::string provider;
    std::string providerVoiceId;
    std::string endpoint;
    std::string apiKeyEnv;  // the environment variable that holds the key; empty: no key
    std::string voiceName;
    std::string language;
    std::string sourceKey;
    bool builtIn = false;
    // What the voice sounds like, for casting from the script's hints:
    // "female", "male" or "neutral" (empty: not said), and the ages it suits.
    std::string gender;
    int minAge = 0, maxAge = 0;
};

struct ResolvedVoice {
    VoiceProfile profile;
    std::string apiKey;  // from the environment; never printed anywhere but the resolve answer
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

std::vector<VoiceProfile> BuiltInVoices();
// The user file's path from XDG_CONFIG_HOME / HOME; empty when neither is set.
std::string VoicesFilePath(const EnvLookup& env);
// Built-in profiles overlaid with the user file's (missing file: built-ins only).
core::Result<std::vector<VoiceProfile>> LoadVoices(const EnvLookup& env);
// Errors: "unknown voice profile \"x\" (known: ...)",
// "voice profile \"x\" needs its API key in $VAR, which is not set".
core::Result<ResolvedVoice> ResolveVoice(const std::string& id, const EnvLookup& env);

EnvLookup processEnv();

}  // namespace companion
