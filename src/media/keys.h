// The blackboard keys the media nodes hand to one another: a key one node
// writes and another reads, or one that nodes of several modules (speech,
// table reads, artwork) read from the run. The names are part of the run
// journal and of the daemon's replies, so each is spelled here once and every
// node uses the constant. A key only one node ever touches stays a literal
// beside that node.
#pragma once

namespace media::keys {

// ---- the run ----
inline constexpr char kProjectPath[] = "project_path";
inline constexpr char kEntityId[] = "entity_id";            // the character (or scene) a run is about
inline constexpr char kSceneId[] = "scene_id";              // written by "extract-scene"
inline constexpr char kCharacterName[] = "character_name";  // written by "load-casting"
inline constexpr char kLanguage[] = "language";             // a resolved profile's language, else the run's

// ---- voice casting and a resolved voice profile ----
inline constexpr char kVoiceProfileId[] = "voice_profile_id";
inline constexpr char kCharacterAnalysis[] = "character_analysis";  // also written by "load-appearance"
inline constexpr char kTtsProvider[] = "tts_provider";
inline constexpr char kProviderVoiceId[] = "provider_voice_id";
inline constexpr char kTtsEndpoint[] = "tts_endpoint";
inline constexpr char kTtsApiKey[] = "tts_api_key";  // a secret: never journaled, sent or logged
inline constexpr char kVoiceName[] = "voice_name";
inline constexpr char kTtsSourceKey[] = "tts_source_key";

// ---- single pieces of speech ----
inline constexpr char kAuditionText[] = "audition_text";
inline constexpr char kAudioData[] = "audio_data";  // bytes
inline constexpr char kAudioFormat[] = "audio_format";
inline constexpr char kSavedAudioPath[] = "saved_audio_path";
inline constexpr char kSavedAudioFilename[] = "saved_audio_filename";

// ---- the audio batches and the table read ----
inline constexpr char kCastingMap[] = "casting_map";          // JSON text: character id -> profile id
inline constexpr char kCompositionData[] = "composition_data";  // composition.json's text
inline constexpr char kSceneEventsJson[] = "scene_events_json";  // JSON list of one scene's events
inline constexpr char kNarratorVoiceProfileId[] = "narrator_voice_profile_id";
inline constexpr char kStoryElements[] = "story_elements";
inline constexpr char kDialogueClips[] = "dialogue_clips";  // element id -> bytes
inline constexpr char kDialogueSkippedIds[] = "dialogue_skipped_ids";
inline constexpr char kDialogueAllFailed[] = "dialogue_all_failed";
inline constexpr char kActionClips[] = "action_clips";  // element id -> bytes
inline constexpr char kActionSkippedIds[] = "action_skipped_ids";
inline constexpr char kActionAllFailed[] = "action_all_failed";
inline constexpr char kFailedSegmentCount[] = "failed_segment_count";
inline constexpr char kPartialTableRead[] = "partial_table_read";
inline constexpr char kMergedTracks[] = "merged_tracks";    // character id -> bytes
inline constexpr char kFullMixAudio[] = "full_mix_audio";  // bytes
inline constexpr char kAllSkippedIds[] = "all_skipped_ids";
inline constexpr char kManifestPath[] = "manifest_path";

// ---- character artwork ----
inline constexpr char kAppearanceData[] = "appearance_data";
inline constexpr char kImagePrompt[] = "image_prompt";
inline constexpr char kImageProvider[] = "provider";
inline constexpr char kImageProviderModel[] = "provider_model";
inline constexpr char kGeneratedImageData[] = "generated_image_data";
inline constexpr char kGeneratedImageFormat[] = "generated_image_format";
inline constexpr char kRevisedPrompt[] = "revised_prompt";

}  // namespace media::keys
