// Batch dialogue and action audio: every line of a composition voiced in one
// call, one segment after another, each on its character's (or the
// narrator's) voice with a single fallback attempt on a substitute provider,
// every clip normalised to MP3. A batch reports what it generated, skipped and
// failed so that a table read can be assembled even when it is partial.
//
// One batch owns its adapter cache, result maps and counters; nothing is
// shared between batches. Each distinct voice profile is resolved through the
// outside tool once per batch.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/value.h"
#include "media/common.h"
#include "media/elements.h"
#include "plexa/blackboard.h"
#include "speech/fallback.h"
#include "speech/segment.h"
#include "speech/tts.h"

namespace media {

// One voiced event of a composition: its scene, element id and duration
// (elementType is "dialogue" or "action" when read from a composition, empty
// when read from "scene_events_json").
using BatchEvent = CompositionEvent;

// The "dialogue" (or "action") events of composition text in reading order.
// Errors: "parse composition_data: %w".
core::Result<std::vector<BatchEvent>> parseCompositionDialogueEvents(std::string_view compJSON);
core::Result<std::vector<BatchEvent>> parseCompositionActionEvents(std::string_view compJSON);
// The dialogue events of one scene. Errors: those above, and
// "no dialogue events found for scene %q".
core::Result<std::vector<BatchEvent>> parseSceneDialogueEvents(std::string_view compJSON, const std::string& sceneID);

// Every scene element of story/story.json (flat or wrapped) by id; a later
// element with the same id replaces the earlier one.
// Errors: "read story: %w", "parse story: %w".
core::Result<StoryElements> loadStoryElements(const std::string& projectPath);

// Character id -> voice-profile id; blank text, anything but a JSON object of
// strings, or null give an empty map.
std::map<std::string, std::string> parseCastingMap(std::string_view raw);
// "casting_map", or the casting files of the project when it is blank.
std::map<std::string, std::string> resolveCastingMap(const plexa::BlackboardReader& r, const std::string& projectPath);
// "scene_events_json" when not blank ("invalid scene_events_json"), else the
// dialogue events of "composition_data" or of composition.json
// ("read composition: %w").
core::Result<std::vector<BatchEvent>> resolveDialogueEvents(const plexa::BlackboardReader& r,
                                                            const std::string& projectPath);

// Voice profile id -> the adapter serving it, for one batch.
using AdapterCache = std::map<std::string, speech::SegmentConfig>;
// The cached adapter of a profile, resolving and building it on first use.
// Errors are returned and nothing is cached.
core::Result<speech::SegmentConfig> resolveBatchAdapter(const std::shared_ptr<core::Context>& ctx,
                                                        const NodeEnv& env, AdapterCache& cache,
                                                        const std::string& profileID);

// The audio as MP3: MP3 passes unchanged, anything else goes through ffmpeg.
// A failed conversion keeps the original bytes and format ("wav" when unknown);
// data that is no audio container (speech::kNotAudio) gives empty audio: the
// segment has failed and nothing of the reply is kept.
std::pair<std::string, std::string> normalizeToMP3(const std::shared_ptr<core::Context>& ctx, std::string audio,
                                                   const std::string& resultFormat, const std::string& elementID,
                                                   const NodeEnv& env);

struct BatchResult {
    core::Map Clips;  // element id -> bytes
    std::string Format = "wav";
    std::int64_t Generated = 0;
    std::int64_t Skipped = 0;
    std::vector<std::string> FailedSegments;
    std::map<std::string, std::string> FallbacksUsed;  // element id -> provider
};

// Why a batch produced nothing or stopped. `allFailed` is set when every
// attempted segment failed (a partial outcome, not a configuration fault).
struct BatchError {
    core::Error error;
    std::optional<speech::AllSegmentsFailedError> allFailed;
};
template <typename T>
using BatchOutcome = core::Expected<T, BatchError>;

struct BatchInput {
    std::vector<BatchEvent> events;
    const StoryElements* elements = nullptr;
    std::string language;
    const speech::FallbackResolver* resolver = nullptr;  // null: no fallback
    const speech::ProbeMap* probes = nullptr;
    // Called after each event: its position (1-based), the number of events,
    // the element id and "completed", "failed" (a skipped segment) or
    // "skipped" (nothing to voice). May be empty.
    std::function<void(std::size_t current, std::size_t total, const std::string& elementId, std::string_view status)>
        progress;
};

// Errors: "resolve casting for %s (%s): %w", a cancelled segment, all segments
// failed, "no dialogue audio generated; check casting and composition alignment".
BatchOutcome<BatchResult> generateDialogueBatch(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env,
                                                const BatchInput& in,
                                                const std::map<std::string, std::string>& castingMap);
// Errors: "narrator voice profile not configured", "resolve narrator voice: %w",
// a cancelled segment, all segments failed. Nothing to voice is no error.
BatchOutcome<BatchResult> generateActionBatch(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env,
                                              const BatchInput& in, const std::string& narratorProfileID);

// info.json's narratorVoiceProfileId. Errors: "read info.json: %w", "parse info.json: %w".
core::Result<std::string> readNarratorFromInfo(const std::string& projectPath);

}  // namespace media
