/*
 * Turns a voice profile's id into the provider settings and API key that speech needs, and answers
 * the voice commands of zarno-tools. LoadVoices starts from the compiled-in espeak-ng list and
 * lays the user's voices.json over it by id; ResolveVoice searches the merged list and fetches the
 * key from the environment; RunVoice prints the outcome of either. Variables are read through an
 * EnvLookup, so a caller can supply its own in place of the process's. A bad entry in the file
 * fails the whole load, even when the wanted profile is built in.
 */
#include "companion/voice.h"

#include <cstdlib>

#include "companion/cli.h"
#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/value.h"

namespace companion {
namespace {

// The id is copied, not moved, because sourceKey is built from it afterwards: "narrator" gives
// "builtin:espeak-ng:narrator". apiKeyEnv stays empty, which makes ResolveVoice skip the key
// lookup.
VoiceProfile espeak(std::string id, std::string voice, std::string name, std::string gender = {}, int minAge = 0,
                    int maxAge = 0) {
    VoiceProfile p;
    p.gender = std::move(gender);
    p.minAge = minAge;
    p.maxAge = maxAge;
    p.id = id;
    p.provider = "espeak-ng";
    p.providerVoiceId = std::move(voice);
    p.voiceName = std::move(name);
    p.language = "en";
    p.sourceKey = "builtin:espeak-ng:" + id;
    p.builtIn = true;
    return p;
}

}  // namespace

// Ids must stay unique, as ResolveVoice stops at the first match. The vector is made anew on each
// call, so LoadVoices can overwrite entries in its own copy.
std::vector<VoiceProfile> BuiltInVoices() {
    return {
        espeak("narrator", "en-gb-x-rp+m3", "Narrator (offline)", "neutral", 30, 60),
        espeak("offline-alto", "en-us+f3", "Alto (offline)", "female", 30, 55),
        espeak("offline-soprano", "en-gb+f4", "Soprano (offline)", "female", 14, 32),
        espeak("offline-tenor", "en-us+m1", "Tenor (offline)", "male", 16, 38),
        espeak("offline-baritone", "en-gb-scotland+m4", "Baritone (offline)", "male", 35, 60),
        espeak("offline-bass", "en-us+m7", "Bass (offline)", "male", 45, 70),
        espeak("offline-mezzo", "en-029+f2", "Mezzo (offline)", "female", 22, 45),
        espeak("offline-elder", "en-gb-x-gbclan+m6", "Elder (offline)", "male", 60, 100),
        espeak("offline-matron", "en-gb+f5", "Matron (offline)", "female", 55, 100),
        espeak("offline-reed", "en-us+klatt", "Reed (offline)", "neutral", 18, 60),
        espeak("offline-quill", "en-gb+klatt3", "Quill (offline)", "neutral", 18, 60),
    };
}

EnvLookup processEnv() {
    return [](const std::string& name) -> std::optional<std::string> {
        // The pointer from getenv may go stale when the environment changes, so the value is
        // copied. A variable set to nothing comes back as an empty string, not nullopt; the
        // callers here test for both.
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::string VoicesFilePath(const EnvLookup& env) {
    auto xdg = env("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty()) return *xdg + "/zarno/voices.json";
    auto home = env("HOME");
    if (home && !home->empty()) return *home + "/.config/zarno/voices.json";
    return {};
}

core::Result<std::vector<VoiceProfile>> LoadVoices(const EnvLookup& env) {
    auto voices = BuiltInVoices();
    const std::string path = VoicesFilePath(env);
    // No path and no file both mean that the user added nothing, which is no error.
    if (path.empty() || !core::pathExists(path)) return voices;
    auto text = core::readFile(path, core::kSettingsFileLimit);
    if (!text) return core::fail(core::wrapf(text.error(), "read voice profiles"));
    auto v = core::json::parseValue(*text);
    if (!v) return core::fail(core::wrapf(v.error(), "parse voice profiles {}", path));
    const core::Map* top = v->asMap();
    if (!top) return core::fail("parse voice profiles " + path + ": not a JSON object");
    const core::Map* profiles = top;
    // With a "profiles" member the other top-level members are ignored; without one, each
    // top-level member is taken as a profile.
    if (auto it = top->find("profiles"); it != top->end()) {
        profiles = it->second.asMap();
        if (!profiles) return core::fail("parse voice profiles " + path + ": \"profiles\" is not an object");
    }
    for (const auto& [id, val] : *profiles) {
        const core::Map* m = val.asMap();
        if (!m) return core::fail("voice profile \"" + id + "\" in " + path + " is not an object");
        // Tests for the member's presence, so even an empty "apiKey" is refused.
        if (m->count("apiKey"))
            return core::fail("voice profile \"" + id + "\" in " + path +
                              " stores an API key; name the environment variable that holds it under \"apiKeyEnv\" instead");
        VoiceProfile p;
        p.id = id;
        p.provider = core::StringAt(*m, "provider");
        p.providerVoiceId = core::StringAt(*m, "providerVoiceId");
        p.endpoint = core::StringAt(*m, "endpoint");
        p.apiKeyEnv = core::StringAt(*m, "apiKeyEnv");
        p.voiceName = core::StringAt(*m, "voiceName");
        p.language = core::StringAt(*m, "language");
        p.sourceKey = core::StringAt(*m, "sourceKey");
        if (p.provider.empty()) return core::fail("voice profile \"" + id + "\" in " + path + " has no \"provider\"");
        if (p.voiceName.empty()) p.voiceName = id;
        bool replaced = false;
        // A user profile takes the place of the entry with the same id and keeps that entry's
        // position. The whole struct is assigned, nothing is merged field by field: a user's
        // "narrator" has builtIn false and must name its own provider.
        for (auto& b : voices)
            if (b.id == id) b = p, replaced = true;
        if (!replaced) voices.push_back(p);
    }
    return voices;
}

core::Result<ResolvedVoice> ResolveVoice(const std::string& id, const EnvLookup& env) {
    auto voices = LoadVoices(env);
    if (!voices) return core::fail(voices.error());
    for (const auto& p : *voices) {
        if (p.id != id) continue;
        ResolvedVoice r{p, {}};
        // The key is looked up for the matched profile alone, so an unset variable named by
        // another profile does no harm. A variable that is set but empty counts as not set.
        if (!p.apiKeyEnv.empty()) {
            auto key = env(p.apiKeyEnv);
            if (!key || key->empty())
                return core::fail("voice profile \"" + id + "\" needs its API key in $" + p.apiKeyEnv + ", which is not set");
            r.apiKey = *key;
        }
        return r;
    }
    std::string known;
    for (const auto& p : *voices) known += (known.empty() ? "" : ", ") + p.id;
    return core::fail("unknown voice profile \"" + id + "\" (known: " + known + ")");
}

int RunVoice(const std::vector<std::string>& raw) {
    constexpr std::string_view kUsage = "Usage: zarno-tools voice resolve <profile>\n       zarno-tools voice list [--json]\n";
    auto a = parseArgs(raw, {{}, {"json"}});
    // A parse error prints its own message before the usage text; a call without words prints the
    // usage alone.
    if (!a || a->positional.empty()) {
        if (!a) err("Error: " + a.error().message() + "\n");
        err(kUsage);
        return kExitUsage;
    }
    const auto& pos = a->positional;
    if (pos[0] == "resolve") {
        // pos holds the command word too, so "resolve" with one profile makes two.
        if (pos.size() != 2) {
            err(kUsage);
            return kExitUsage;
        }
        auto r = ResolveVoice(pos[1], processEnv());
        if (!r) return fail(kExitUsage, r.error().message());
        core::JsonWriter w;
        w.beginObject();
        w.member("provider", r->profile.provider);
        w.member("providerVoiceId", r->profile.providerVoiceId);
        w.member("endpoint", r->profile.endpoint);
        // Empty when the profile names no key variable; the member is written either way, so the
        // answer has the same members for every voice.
        w.member("apiKey", r->apiKey);
        w.member("voiceName", r->profile.voiceName);
        w.member("language", r->profile.language);
        w.member("sourceKey", r->profile.sourceKey);
        w.endObject();
        outJson(w.take() + "\n");
        return kExitOk;
    }
    if (pos[0] == "list") {
        auto voices = LoadVoices(processEnv());
        if (!voices) return fail(kExitUsage, voices.error().message());
        if (a->has("json")) {
            core::JsonWriter w;
            w.beginObject();
            w.key("profiles");
            w.beginArray();
            for (const auto& p : *voices) {
                w.beginObject();
                w.member("id", p.id);
                w.member("provider", p.provider);
                w.member("providerVoiceId", p.providerVoiceId);
                w.member("voiceName", p.voiceName);
                w.member("language", p.language);
                w.member("builtIn", p.builtIn);
                // Ages go out only together with a gender; the default 0 to 0 would otherwise read
                // as a real range.
                if (!p.gender.empty()) {
                    w.member("gender", p.gender);
                    w.member("minAge", p.minAge);
                    w.member("maxAge", p.maxAge);
                }
                // The listing gives the variable's name, not the key it holds.
                if (!p.apiKeyEnv.empty()) w.member("apiKeyEnv", p.apiKeyEnv);
                w.endObject();
            }
            w.endArray();
            w.endObject();
            outJson(w.take() + "\n");
        } else {
            for (const auto& p : *voices)
                out(p.id + "\t" + p.provider + "\t" + p.providerVoiceId + "\t" + p.voiceName + (p.builtIn ? "\t(built-in)" : "") + "\n");
        }
        return kExitOk;
    }
    err("Error: unknown voice command \"" + pos[0] + "\"\n");
    err(kUsage);
    return kExitUsage;
}

}  // namespace companion
