#include "media/casting.h"

#include <algorithm>
#include <filesystem>

#include "core/flags.h"
#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "media/keys.h"
#include "project/paths.h"
#include "workflow/media_registry.h"

namespace media {

namespace {

using core::json::Element;


// The name of the character whose id matches in a "characters" list; empty
// when none does.
std::string nameInCharacters(Element list, const std::string& characterID) {
    if (!list.is_array()) core::json::typeError(list, "characters", "list");
    for (Element c : list.get_array()) {
        core::json::Object co;
        if (!core::json::asObject(c, "characters", co)) continue;
        std::string id, name;
        for (auto [k, v] : co) {
            if (k == "id") core::json::readString(v, "characters.id", id);
            else if (k == "name") core::json::readString(v, "characters.name", name);
        }
        if (id == characterID) return name;
    }
    return {};
}

}  // namespace

core::Result<std::string> stringMember(std::string_view text, std::string_view key) {
    core::json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return core::fail(root.error());
    std::string out;
    try {
        core::json::Object obj;
        if (!core::json::asObject(*root, "", obj)) return out;
        const std::string_view names[] = {key};
        for (auto [k, v] : obj)
            if (core::json::matchField(k, names, 1) == 0) core::json::readString(v, key, out);
    } catch (const core::json::DecodeError& e) {
        return core::fail(e.message());
    }
    return out;
}

std::string lookupCharacterNameFromStory(const std::string& projectPath, const std::string& characterID,
                                         const NodeEnv& env) {
    auto text = core::readFile(project::Paths(projectPath).storyJSON());
    if (!text) return {};
    core::json::Parser parser;
    auto root = parser.parse(*text);
    auto logFailure = [&](const std::string& why) {
        env.logLine("debug", "voice: failed to parse story.json for character name lookup",
                    {{"character", characterID}, {"error", why}});
    };
    if (!root) {
        logFailure(root.error().message());
        return {};
    }
    try {
        core::json::Object top;
        if (!core::json::asObject(*root, "", top)) return {};
        // The flat form keeps its characters at the top level; the wrapped form
        // inside "story".
        for (auto [k, v] : top)
            if (k == "characters" && !v.is_null()) {
                if (std::string name = nameInCharacters(v, characterID); !name.empty()) return name;
            }
        for (auto [k, v] : top) {
            if (k != "story") continue;
            core::json::Object so;
            if (!v.is_object() || !core::json::asObject(v, "story", so)) continue;
            for (auto [sk, sv] : so)
                if (sk == "characters" && !sv.is_null()) return nameInCharacters(sv, characterID);
        }
    } catch (const core::json::DecodeError& e) {
        logFailure(e.message());
    }
    return {};
}

namespace {

// {"<key>":"<value>"}, or {} for an empty value. What the loaders read is put
// on the blackboard this way and never as the file's text: the run journal and
// the daemon's replies carry the blackboard, and a file in a project can lead
// anywhere (a symlink to a credentials file), so only the fields read travel.
std::string oneMemberJson(std::string_view key, const std::string& value) {
    if (value.empty()) return "{}";
    core::JsonWriter w;
    w.beginObject();
    w.member(key, value);
    w.endObject();
    return w.take();
}

}  // namespace

Writes loadCastingContext(const std::string& projectPath, const std::string& characterID, const NodeEnv& env) {
    std::string profileID, name, analysisName;
    // An id that cannot be one path component names no files: nothing of the
    // character is read, as if it had none.
    if (ValidPathComponent(characterID)) {
        const project::Paths paths(projectPath);
        if (auto text = core::readFile(paths.casting(characterID), core::kSettingsFileLimit)) {
            if (auto id = stringMember(*text, "voiceProfileId")) profileID = *id;
            else
                env.logLine("debug", "voice: failed to parse casting data",
                            {{"character", characterID}, {"error", id.error().message()}});
        }
        if (auto text = core::readFile(paths.entityAnalysis("character", characterID), core::kRecordFileLimit)) {
            if (auto n = stringMember(*text, "name")) analysisName = name = *n;
            else
                env.logLine("debug", "voice: failed to parse character analysis",
                            {{"character", characterID}, {"error", n.error().message()}});
        }
    }
    if (name.empty() && !characterID.empty()) name = lookupCharacterNameFromStory(projectPath, characterID, env);
    return {{"casting_data", core::Value(oneMemberJson("voiceProfileId", profileID))},
            {keys::kCharacterAnalysis, core::Value(oneMemberJson("name", analysisName))},
            {keys::kVoiceProfileId, core::Value(profileID)},
            {keys::kCharacterName, core::Value(name)}};
}

Writes profileWrites(const speech::ResolvedProfile& p) {
    Writes w{{keys::kTtsProvider, core::Value(p.Provider)},
             {keys::kProviderVoiceId, core::Value(p.ProviderVoiceID)},
             {keys::kTtsEndpoint, core::Value(p.Endpoint)},
             {keys::kTtsApiKey, core::Value(p.APIKey)},
             {keys::kVoiceName, core::Value(p.VoiceName)}};
    if (!p.SourceKey.empty()) w.push_back({keys::kTtsSourceKey, core::Value(p.SourceKey)});
    if (!p.Language.empty()) w.push_back({keys::kLanguage, core::Value(p.Language)});
    return w;
}

std::string buildAuditionText(const std::string& characterName, const std::string& voiceName,
                              const std::string& provider) {
    std::string text = "Hi, I'm " + (voiceName.empty() ? std::string("this voice") : voiceName) +
                       ", auditioning for the role of " + characterName + ".";
    if (!provider.empty()) text += " Powered by " + provider + ".";
    text += " One, two, three \u2014 sound check complete.";
    return text;
}

core::Result<Writes> generateSpeech(const std::shared_ptr<core::Context>& ctx, const speech::TTSAdapter& adapter,
                                    const std::string& text, const std::string& language,
                                    const std::string& instruct, const std::string& profileID,
                                    const std::string& sourceKey) {
    speech::TTSRequest req{text, profileID, language, instruct, sourceKey};
    auto res = adapter.Generate(ctx, std::move(req));
    if (!res) return core::fail(core::Error::wrap("TTS generation failed", res.error()));
    return Writes{{keys::kAudioData, core::Value::Bytes(std::move(res->Audio))},
                  {keys::kAudioFormat, core::Value(res->Format)},
                  {"audio_duration", core::Value(res->Duration)}};
}

core::Result<Writes> saveSpeechAudio(const std::string& projectPath, const std::string& characterID,
                                     const std::string& profileID, const std::string& audioData,
                                     const std::string& format, const SaveSpeechAudioContext* meta) {
    if (!ValidPathComponent(characterID)) return core::fail("invalid character id " + core::quote(characterID));
    if (!ValidPathComponent(profileID)) return core::fail("invalid voice profile id " + core::quote(profileID));
    if (!ValidPathComponent(format)) return core::fail("invalid audio format " + core::quote(format));
    const std::string rel = "assets/characters/" + characterID + "/auditions";
    const std::string dir = project::Paths(projectPath).auditionsDir(characterID);
    if (auto ok = core::makeDirs(dir); !ok) return core::fail(core::Error::wrap("create auditions dir", ok.error()));
    auto saved = writeNewTimestampedFile(dir, profileID, format, audioData);
    if (!saved) return core::fail(core::Error::wrap("write audio", saved.error()));

    workflow::MediaAsset asset;
    asset.type = "audition";
    asset.path = rel + "/" + saved->name;
    asset.format = format;
    core::Map context{{"characterId", core::Value(characterID)}, {"voiceProfileId", core::Value(profileID)}};
    if (meta) {
        asset.provider = meta->Provider;
        if (!meta->VoiceName.empty()) context["voiceName"] = core::Value(meta->VoiceName);
        if (!meta->CharacterName.empty()) context["characterName"] = core::Value(meta->CharacterName);
        // A sample of the spoken text, cut where no character is split.
        if (std::string sample = cutUtf8(meta->DialogueSample, 100); !sample.empty())
            context["dialogueSample"] = core::Value(std::move(sample));
    }
    asset.context = std::move(context);
    // The audio is saved whatever the registry says.
    (void)workflow::AppendAsset(projectPath, std::move(asset));
    return Writes{{keys::kSavedAudioPath, core::Value(saved->path)},
                  {keys::kSavedAudioFilename, core::Value(saved->name)}};
}

std::map<std::string, std::string> loadFullCastingMap(const std::string& projectPath) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(project::Paths(projectPath).charactersDir(), ec);
    if (ec) return out;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& id : names) {
        if (!ValidPathComponent(id)) continue;
        auto text = core::readFile(project::Paths(projectPath).casting(id), core::kSettingsFileLimit);
        if (!text) continue;
        auto profile = stringMember(*text, "voiceProfileId");
        if (!profile || profile->empty()) continue;
        out.emplace(id, std::move(*profile));
    }
    return out;
}

std::string castingMapJson(const std::map<std::string, std::string>& castingMap) {
    core::JsonWriter w;
    w.beginObject();
    for (const auto& [id, profile] : castingMap) w.member(id, profile);
    w.endObject();
    return w.take();
}

core::Result<std::string> loadComposition(const std::string& projectPath) {
    auto text = core::readFile(project::Paths(projectPath).composition(), core::kRecordFileLimit);
    if (!text) return core::fail(core::Error::wrap("read composition", text.error()));
    return std::move(*text);
}

}  // namespace media
