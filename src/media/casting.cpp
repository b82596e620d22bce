/*
 * Moves voice-casting data between project files, the blackboard and a speech adapter. Loading
 * decodes small JSON records through field tables, and the casting and analysis tables also write
 * their records back as compact JSON, so a field added there changes both what is read and what is
 * published. A resolved profile becomes blackboard writes, an adapter call turns text into audio
 * writes, and saving puts audio into a new file before registering it as an asset. Castings and
 * names that cannot be read come back empty, while generating and saving return errors.
 */
#include "media/casting.h"

#include <algorithm>
#include <filesystem>

#include "core/flags.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "media/json_doc.h"
#include "media/keys.h"
#include "project/paths.h"
#include "workflow/media_registry.h"

namespace media {

namespace {

namespace cj = core::json;

// A character's casting file: the voice profile it is cast with.
struct CastingFile {
    std::string voiceProfileId;
};
// An empty id is left out when this table writes, which is how an uncast character becomes {} and
// not a record with an empty voiceProfileId.
constexpr auto kCastingFields = std::to_array<cj::Field<CastingFile>>({
    cj::text<&CastingFile::voiceProfileId>("voiceProfileId", cj::Omit::WhenEmpty),
});

// Of a character's analysis, its name only.
struct AnalysisName {
    std::string name;
};
constexpr auto kAnalysisNameFields = std::to_array<cj::Field<AnalysisName>>({
    cj::text<&AnalysisName::name>("name", cj::Omit::WhenEmpty),
});

// The characters of story/story.json, of the flat form (at the top) and of
// the wrapped form (inside "story"); of each only its id and name.
struct StoryCharacter {
    std::string id, name;
};
constexpr auto kStoryCharacterFields = std::to_array<cj::Field<StoryCharacter>>({
    cj::text<&StoryCharacter::id>("id"),
    cj::text<&StoryCharacter::name>("name"),
});
struct StoryCast {
    std::vector<StoryCharacter> characters;
};
constexpr auto kStoryCastFields = std::to_array<cj::Field<StoryCast>>({
    cj::custom<StoryCast>("characters", nullptr, nullptr,
                          [](cj::Element e, StoryCast& out) { readRecordList(e, kStoryCharacterFields, out.characters); }),
});
struct StoryFile {
    StoryCast flat, wrapped;
};
constexpr auto kStoryFileFields = std::to_array<cj::Field<StoryFile>>({
    cj::custom<StoryFile>("characters", nullptr, nullptr,
                          [](cj::Element e, StoryFile& out) { readRecordList(e, kStoryCharacterFields, out.flat.characters); }),
    // A "story" that is no object is some other member, not the wrapped form.
    cj::custom<StoryFile>("story", nullptr, nullptr,
                          [](cj::Element e, StoryFile& out) {
                              if (e.is_object()) cj::decodeFields(e, kStoryCastFields, out.wrapped);
                          }),
});

// The name of the first character of `cast` with this id; empty when none has it.
std::string nameInCast(const StoryCast& cast, const std::string& characterID) {
    // The first match decides even when its name is empty: with entries (c1, "") and (c1, "Mara")
    // the answer for c1 is empty, and the caller goes on to its next source.
    for (const auto& c : cast.characters)
        if (c.id == characterID) return c.name;
    return {};
}

// The record `fields` reads from `text` as the compact JSON of the members
// that are set ("{}" when none is). What the loaders read is put on the
// blackboard this way and never as the file's text: the run journal and the
// daemon's replies carry the blackboard, and a file in a project can lead
// anywhere (a symlink to a credentials file), so only the fields read travel.
template <typename T, typename Fields>
std::string membersJson(const Fields& fields, const T& rec) {
    core::JsonWriter w;
    cj::writeFields(w, fields, rec);
    return w.take();
}

}  // namespace

std::string lookupCharacterNameFromStory(const std::string& projectPath, const std::string& characterID,
                                         const NodeEnv& env) {
    auto text = core::readFile(project::Paths(projectPath).storyJSON());
    if (!text) return {};
    StoryFile story;
    if (auto st = decodeDocument(*text, "", kStoryFileFields, story); !st) {
        env.logLine("debug", "voice: failed to parse story.json for character name lookup",
                    {{"character", characterID}, {"error", st.error().message()}});
        return {};
    }
    // The wrapped form is consulted when the flat one yields no name, which covers an id missing
    // there as well as one listed with an empty name.
    if (std::string name = nameInCast(story.flat, characterID); !name.empty()) return name;
    return nameInCast(story.wrapped, characterID);
}

// The character's two files are independent: a missing or malformed casting does not keep the
// analysis from being read. A file that cannot be read is passed over silently, one that fails to
// decode is logged.
Writes loadCastingContext(const std::string& projectPath, const std::string& characterID, const NodeEnv& env) {
    CastingFile casting;
    AnalysisName analysis;
    // An id that cannot be one path component names no files: nothing of the
    // character is read, as if it had none.
    if (ValidPathComponent(characterID)) {
        const project::Paths paths(projectPath);
        if (auto text = core::readFile(paths.casting(characterID), core::kSettingsFileLimit)) {
            if (auto st = decodeDocument(*text, "", kCastingFields, casting); !st)
                env.logLine("debug", "voice: failed to parse casting data",
                            {{"character", characterID}, {"error", st.error().message()}});
        }
        if (auto text = core::readFile(paths.entityAnalysis("character", characterID), core::kRecordFileLimit)) {
            if (auto st = decodeDocument(*text, "", kAnalysisNameFields, analysis); !st)
                env.logLine("debug", "voice: failed to parse character analysis",
                            {{"character", characterID}, {"error", st.error().message()}});
        }
    }
    std::string name = analysis.name;
    // The story lookup compares ids as plain text and builds no path from them, so it also runs
    // for an id refused above. A name found here goes into the character name only; the analysis
    // record stays as its own file gave it.
    if (name.empty() && !characterID.empty()) name = lookupCharacterNameFromStory(projectPath, characterID, env);
    return {{"casting_data", core::Value(membersJson(kCastingFields, casting))},
            {keys::kCharacterAnalysis, core::Value(membersJson(kAnalysisNameFields, analysis))},
            {keys::kVoiceProfileId, core::Value(casting.voiceProfileId)},
            {keys::kCharacterName, core::Value(name)}};
}

// The first five keys are listed even when empty. The last two are added only with a value, so a
// profile without a language puts no empty language into the list.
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
    // Five strings are given by position, and the order differs from this function's parameters:
    // the profile id comes second. The compiler would not notice two of them swapped.
    speech::TTSRequest req{text, profileID, language, instruct, sourceKey};
    auto res = adapter.Generate(ctx, std::move(req));
    if (!res) return core::fail(core::Error::wrap("TTS generation failed", res.error()));
    return Writes{{keys::kAudioData, core::Value::Bytes(std::move(res->Audio))},
                  {keys::kAudioFormat, core::Value(res->Format)},
                  {"audio_duration", core::Value(res->Duration)}};
}

// The registry entry comes last, so it is added only for audio already on disk.
core::Result<Writes> saveSpeechAudio(const std::string& projectPath, const std::string& characterID,
                                     const std::string& profileID, const std::string& audioData,
                                     const std::string& format, const SaveSpeechAudioContext* meta) {
    if (!ValidPathComponent(characterID)) return core::fail("invalid character id " + core::quote(characterID));
    if (!ValidPathComponent(profileID)) return core::fail("invalid voice profile id " + core::quote(profileID));
    // The format becomes the file extension, so it is checked like the ids: "mp3" passes, while
    // "mp3/x" would point into another directory.
    if (!ValidPathComponent(format)) return core::fail("invalid audio format " + core::quote(format));
    // `rel` goes into the registry and `dir` is where the bytes are written. Both must name the
    // same directory, or the entry would not lead to the file.
    const std::string rel = "assets/characters/" + characterID + "/auditions";
    const std::string dir = project::Paths(projectPath).auditionsDir(characterID);
    if (auto ok = core::makeDirs(dir); !ok) return core::fail(core::Error::wrap("create auditions dir", ok.error()));
    auto saved = writeNewTimestampedFile(dir, profileID, format, audioData);
    if (!saved) return core::fail(core::Error::wrap("write audio", saved.error()));

    workflow::MediaAsset asset;
    asset.type = "audition";
    // The name is taken from the save and not rebuilt here, because the save may have moved to a
    // later millisecond to find a free one.
    asset.path = rel + "/" + saved->name;
    asset.format = format;
    core::Map context{{"characterId", core::Value(characterID)}, {"voiceProfileId", core::Value(profileID)}};
    // Without `meta` the asset keeps its default provider and its context holds the two ids alone.
    // With it, empty names are left out of the context, while the provider is set as given.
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
        // A second error code keeps a failed check of one entry apart from the walk: that entry is
        // skipped and the listing goes on.
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& id : names) {
        if (!ValidPathComponent(id)) continue;
        auto text = core::readFile(project::Paths(projectPath).casting(id), core::kSettingsFileLimit);
        if (!text) continue;
        CastingFile casting;
        // A casting that does not decode or names no profile leaves its character out, so each id
        // in the map has a non-empty profile.
        if (!decodeDocument(*text, "", kCastingFields, casting) || casting.voiceProfileId.empty()) continue;
        out.emplace(id, std::move(casting.voiceProfileId));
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

// The text is returned as read, without a check that it is JSON; a malformed composition shows up
// only when it is parsed.
core::Result<std::string> loadComposition(const std::string& projectPath) {
    auto text = core::readFile(project::Paths(projectPath).composition(), core::kRecordFileLimit);
    if (!text) return core::fail(core::Error::wrap("read composition", text.error()));
    return std::move(*text);
}

}  // namespace media
