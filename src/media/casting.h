// Voice casting and single pieces of speech: a character's casting.json names
// a voice profile, the outside tool resolves the profile into what an adapter
// needs, and the node helpers here load casting, build audition texts,
// generate one piece of speech and save auditions and dialogue lines.
//
// Every id that becomes a file or directory name (character, element, voice
// profile, the format extension) goes through ValidPathComponent: loaders treat
// a bad id as "not found", savers refuse it before writing anything.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/common.h"
#include "plexa/blackboard.h"
#include "speech/profile.h"
#include "speech/tts.h"

namespace media {

using Writes = std::vector<plexa::BlackboardWrite>;

// The synthesis bound of one piece of speech (and of each event of a batch).
inline constexpr std::chrono::seconds ttsTimeout{180};

// What load-casting writes: casting_data ({"voiceProfileId":...} or {}),
// character_analysis ({"name":...} or {}), voice_profile_id, character_name
// (each a string, possibly empty). The two records hold the fields read, never
// a file's text. Never fails; malformed files give empty values and debug log
// lines.
Writes loadCastingContext(const std::string& projectPath, const std::string& characterID, const NodeEnv& env);

// The name of the character with this id in story/story.json (the flat form's
// top-level "characters", else the wrapped form's story.characters); empty
// when not found.
std::string lookupCharacterNameFromStory(const std::string& projectPath, const std::string& characterID,
                                         const NodeEnv& env);

// The profile keys of a resolved voice profile, in the order the run sees them:
// tts_provider, provider_voice_id, tts_endpoint, tts_api_key, voice_name, then
// tts_source_key and language when not empty.
Writes profileWrites(const speech::ResolvedProfile& p);

std::string buildAuditionText(const std::string& characterName, const std::string& voiceName,
                              const std::string& provider);

// Runs the adapter once: audio_data (bytes), audio_format, audio_duration.
// Errors: "TTS generation failed: %w".
core::Result<Writes> generateSpeech(const std::shared_ptr<core::Context>& ctx, const speech::TTSAdapter& adapter,
                                    const std::string& text, const std::string& language,
                                    const std::string& instruct, const std::string& profileID,
                                    const std::string& sourceKey);

struct SaveSpeechAudioContext {
    std::string Provider, VoiceName, CharacterName, DialogueSample;
};

// Saves an audition as assets/characters/<id>/auditions/<profile>_<ms>.<format>
// (never overwriting another save) and registers it as "audition". Writes
// saved_audio_path and saved_audio_filename. Errors: "invalid character id %q",
// "invalid voice profile id %q", "invalid audio format %q",
// "create auditions dir: %w", "write audio: %w".
core::Result<Writes> saveSpeechAudio(const std::string& projectPath, const std::string& characterID,
                                     const std::string& profileID, const std::string& audioData,
                                     const std::string& format, const SaveSpeechAudioContext* meta);

// Character id -> voice-profile id from every assets/characters/<id>/casting.json
// that names one. Never fails (no directory gives an empty map).
std::map<std::string, std::string> loadFullCastingMap(const std::string& projectPath);
// The map as a JSON object with sorted keys: the text of "casting_map".
std::string castingMapJson(const std::map<std::string, std::string>& castingMap);

// composition.json's whole text. Errors: "read composition: %w".
core::Result<std::string> loadComposition(const std::string& projectPath);

}  // namespace media
