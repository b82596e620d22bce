// zarnod's own settings (~/.zarno/zarnod-settings.json): whether speech falls
// back to the offline voice, the addresses of the voice services, and the
// projects folder. They reach the project daemons zarnod starts as the
// environment variables the speech module reads. Voice profiles live in the
// file zarno-tools reads (~/.config/zarno/voices.json); a profile names the
// environment variable of its key, and no key is ever written there or
// shown.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/value.h"

namespace zarnod {

struct Settings {
    bool offlineFallback = false;
    std::string projectsFolder;
    std::map<std::string, std::string> serviceAddresses;  // service name -> http(s) address
};

// The services whose address can be set, with the variable that carries it.
struct ServiceVar {
    std::string_view service, variable;
};
inline constexpr ServiceVar kServiceVars[] = {
    {"voicebox", "ZARNO_TTS_VOICEBOX_ENDPOINT"},   {"kittentts", "ZARNO_TTS_KITTENTTS_ENDPOINT"},
    {"elevenlabs", "ZARNO_TTS_ELEVENLABS_ENDPOINT"}, {"sonra", "ZARNO_TTS_SONRA_ENDPOINT"},
    {"openai", "ZARNO_TTS_OPENAI_ENDPOINT"},
};

core::Value settingsValue(const Settings& s);
// Reads the members present in `v` over `s`; refuses unknown services, an
// address that is not http(s) or carries a user name or password, and a
// projects folder that is not an absolute directory.
core::Status applySettings(Settings& s, const core::Value& v);
// The variables the project daemons get.
std::map<std::string, std::string> settingsEnvironment(const Settings& s);

class SettingsStore {
public:
    explicit SettingsStore(std::string file);
    Settings get();
    core::Status update(const core::Value& changes);

private:
    std::string file_;
    std::mutex mu_;
    bool loaded_ = false;
    Settings cached_;
};

// Voice profiles of the user's file, edited by id. Members that could hold a
// key ("apiKey", "key", "token", "secret", "password") are refused.
core::Status saveVoiceProfile(const std::string& file, const std::string& id, const core::Map& profile);
core::Status removeVoiceProfile(const std::string& file, const std::string& id);

}  // namespace zarnod
