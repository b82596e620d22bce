/*
 * Turns zarnod's settings from JSON into a Settings value and back, keeps them in a file, and
 * edits voice profiles in a second file. Both the stored file and a requested change go through
 * applySettings, so SettingsStore holds either the defaults or values that passed its checks. An
 * update is applied to a copy, written to disk and then cached under the store's mutex. Profile
 * saves and removals share no state with the store: each reads the whole file, changes one entry
 * and writes everything back.
 */
#include "zarnod/settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "project/paths.h"
#include "zarnod/json.h"

namespace zarnod {
namespace {

std::string lowerText(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool validAddress(std::string_view a) {
    std::string_view rest;
    if (a.starts_with("http://")) rest = a.substr(7);
    else if (a.starts_with("https://")) rest = a.substr(8);
    else return false;
    auto host = rest.substr(0, rest.find('/'));
    if (host.empty() || host.find('@') != std::string_view::npos) return false;
    // Without the cast, bytes above 0x7f would be negative where char is signed, and would be
    // refused along with spaces and control characters.
    for (char c : a)
        if (static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

bool keyLike(std::string_view name) {
    const std::string n = lowerText(name);
    // Has to come before the loop, since "apikeyenv" itself contains "apikey" and "key". The loop
    // matches anywhere in the name, so "secretValue" counts as a key too.
    if (n == "apikeyenv") return false;
    for (std::string_view bad : {"apikey", "key", "token", "secret", "password"})
        if (n.find(bad) != std::string::npos) return true;
    return false;
}

// An absent file is an empty start, but one that cannot be read or parsed is an error, so the
// callers stop before writing over it. `whole` receives the full document, so that its other
// top-level members survive the rewrite.
core::Result<core::Map> readProfiles(const std::string& file, core::Map& whole) {
    if (!core::pathExists(file)) return core::Map{};
    auto text = core::readFile(file, core::kSettingsFileLimit);
    if (!text) return core::fail(text.error());
    auto v = core::json::parseValue(*text);
    if (!v || !v->asMap()) return core::fail("read " + file + ": not a JSON object");
    whole = *v->asMap();
    if (auto it = whole.find("profiles"); it != whole.end() && it->second.asMap()) return *it->second.asMap();
    return core::Map{};
}

core::Status writeProfiles(const std::string& file, core::Map whole, core::Map profiles) {
    whole["profiles"] = core::Value(std::move(profiles));
    std::error_code ec;
    // This overload reports through ec instead of throwing. ec is not examined; the status
    // returned is that of the write below.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    core::JsonWriter w(2);
    core::WriteValue(w, core::Value(std::move(whole)));
    return core::writeFileAtomic(file, w.take() + "\n");
}

}  // namespace

// Lists every service of kServiceVars, with "" for one that has no address. applySettings reads ""
// as no address, so the written form loads back to the same map.
core::Value settingsValue(const Settings& s) {
    core::Map addrs;
    for (const auto& sv : kServiceVars) {
        auto it = s.serviceAddresses.find(std::string(sv.service));
        addrs[std::string(sv.service)] = core::Value(it == s.serviceAddresses.end() ? std::string() : it->second);
    }
    return core::Value(core::Map{{"offlineFallback", core::Value(s.offlineFallback)},
                                 {"projectsFolder", core::Value(s.projectsFolder)},
                                 {"serviceAddresses", core::Value(std::move(addrs))}});
}

core::Status applySettings(Settings& s, const core::Value& v) {
    const core::Map* m = v.asMap();
    if (!m) return core::fail("settings must be a JSON object");
    // Changes collect in a copy that replaces `s` only after the last member has passed, so a
    // refusal halfway leaves `s` as it was.
    Settings next = s;
    for (const auto& [k, val] : *m) {
        if (k == "offlineFallback") {
            auto b = val.asBool();
            if (!b) return core::fail("offlineFallback must be true or false");
            next.offlineFallback = *b;
        } else if (k == "projectsFolder") {
            const std::string* f = val.asString();
            if (!f) return core::fail("projectsFolder must be a text");
            // Empty means that no folder is set. Testing for it first also keeps front() off an
            // empty string.
            if (!f->empty() && (f->front() != '/' || !core::isDirectory(*f)))
                return core::fail("projectsFolder must name an existing directory by its absolute path");
            next.projectsFolder = *f;
        } else if (k == "serviceAddresses") {
            const core::Map* a = val.asMap();
            if (!a) return core::fail("serviceAddresses must be a JSON object");
            for (const auto& [svc, addr] : *a) {
                // settingsValue and settingsEnvironment walk only kServiceVars, so an address
                // stored under another name would never be shown or passed on.
                bool known = std::any_of(std::begin(kServiceVars), std::end(kServiceVars),
                                         [&](const ServiceVar& sv) { return sv.service == svc; });
                if (!known) return core::fail("unknown voice service \"" + svc + "\"");
                const std::string* text = addr.asString();
                if (!text) return core::fail("the address of " + svc + " must be a text");
                if (text->empty()) {
                    next.serviceAddresses.erase(svc);
                    continue;
                }
                if (!validAddress(*text))
                    return core::fail("the address of " + svc + " must be an http:// or https:// address without a user name or password");
                next.serviceAddresses[svc] = *text;
            }
        } else {
            return core::fail("unknown setting \"" + k + "\"");
        }
    }
    s = std::move(next);
    return {};
}

std::map<std::string, std::string> settingsEnvironment(const Settings& s) {
    std::map<std::string, std::string> env;
    // Off leaves the variable out instead of sending "0"; a service without an address is left out
    // in the same way.
    if (s.offlineFallback) env["ZARNO_TTS_OFFLINE_FALLBACK"] = "1";
    for (const auto& sv : kServiceVars)
        if (auto it = s.serviceAddresses.find(std::string(sv.service)); it != s.serviceAddresses.end())
            env[std::string(sv.variable)] = it->second;
    return env;
}

SettingsStore::SettingsStore(std::string file) : file_(std::move(file)) {}

// Reads the file on the first call only, and returns a copy, so no caller holds a reference into
// cached_ outside the lock.
Settings SettingsStore::get() {
    std::lock_guard lock(mu_);
    if (!loaded_) {
        // Set before the read, so a missing or unreadable file is not tried again on later calls.
        loaded_ = true;
        if (auto text = core::readFile(file_, core::kSettingsFileLimit))
            if (auto v = core::json::parseValue(*text)) (void)applySettings(cached_, *v);  // a bad file keeps the defaults
    }
    return cached_;
}

core::Status SettingsStore::update(const core::Value& changes) {
    // get() locks mu_ itself and std::mutex is not recursive, so this call must come before the
    // lock below. It also loads the file if needed, so members left out of `changes` keep their
    // stored values.
    Settings s = get();
    if (auto st = applySettings(s, changes); !st) return st;
    core::JsonWriter w(2);
    core::WriteValue(w, settingsValue(s));
    // Written before the cache changes: after a failed write, get() still returns the old
    // settings.
    if (auto st = core::writeFileAtomic(file_, w.take() + "\n"); !st) return st;
    std::lock_guard lock(mu_);
    cached_ = std::move(s);
    return {};
}

core::Status saveVoiceProfile(const std::string& file, const std::string& id, const core::Map& profile) {
    if (!project::isPlainComponent(id)) return core::fail("a voice profile id must be one plain name");
    core::Map clean;
    for (const auto& [k, v] : profile) {
        // Tested before the list of allowed names, so that "apiKey" gets the answer pointing to
        // apiKeyEnv and not the general one for unknown members.
        if (keyLike(k)) return core::fail("a voice profile never holds a key: name its environment variable in apiKeyEnv");
        static constexpr std::string_view allowed[] = {"provider", "providerVoiceId", "apiKeyEnv", "voiceName",
                                                       "language", "endpoint"};
        if (std::find(std::begin(allowed), std::end(allowed), k) == std::end(allowed))
            return core::fail("unknown voice profile member \"" + k + "\"");
        if (!v.asString()) return core::fail("voice profile member \"" + k + "\" must be a text");
        clean[k] = v;
    }
    core::Map whole;
    auto profiles = readProfiles(file, whole);
    if (!profiles) return core::fail(profiles.error());
    // A saved profile keeps what the request leaves out (an address set by
    // hand in the file, say); a member sent as "" is taken away.
    core::Map merged;
    if (auto it = profiles->find(id); it != profiles->end() && it->second.asMap()) merged = *it->second.asMap();
    for (auto& [k, v] : clean) {
        if (v.asString()->empty()) merged.erase(k);
        else merged[k] = std::move(v);
    }
    // Checked on the merged profile: a request may leave the provider out if the saved profile has
    // one, while sending it as "" removes it and fails here.
    if (core::StringAt(merged, "provider").empty()) return core::fail("a voice profile needs a provider");
    if (auto ep = core::StringAt(merged, "endpoint"); !ep.empty() && !validAddress(ep))
        return core::fail("endpoint must be an http:// or https:// address without a user name or password");
    (*profiles)[id] = core::Value(std::move(merged));
    return writeProfiles(file, std::move(whole), std::move(*profiles));
}

core::Status removeVoiceProfile(const std::string& file, const std::string& id) {
    core::Map whole;
    auto profiles = readProfiles(file, whole);
    if (!profiles) return core::fail(profiles.error());
    // An id that is not there counts as success, and the file is neither rewritten nor created.
    if (!profiles->erase(id)) return {};
    return writeProfiles(file, std::move(whole), std::move(*profiles));
}

}  // namespace zarnod
