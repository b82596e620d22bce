/*
 * Supplies four workflow steps that pass their data through the blackboard: each reads its inputs
 * there and returns writes for later steps. Extracting a scene records its events, which then set
 * the clip order when tracks are merged. Merging leaves per-character tracks and a full mix, which
 * the scene save requires. The table read save works from the separate clips and the composition
 * when it has both, and otherwise needs the merged result. Both saves register their mix only
 * after the files are saved.
 */
#include "mixing/nodes.h"

#include <string>
#include <utility>
#include <vector>

#include "core/flags.h"
#include "core/fs.h"
#include "media/batch.h"
#include "media/elements.h"
#include "media/keys.h"
#include "mixing/table_read.h"
#include "workflow/media_registry.h"

namespace mixing {

namespace {

using workflow::Writes;
namespace keys = media::keys;

// Wraps the message with the node's name as an unexpected value, so a handler can return it
// directly from any check.
core::Result<Writes> nodeFail(std::string_view node, std::string_view msg) {
    return std::unexpected(workflow::NodeExecutionError(node, msg));
}

// "scene_id", else "entity_id".
std::string sceneOf(const plexa::BlackboardReader& r) {
    // An empty scene_id counts as absent, so entity_id is still tried.
    std::string s = media::bbString(r, keys::kSceneId);
    return s.empty() ? media::bbString(r, keys::kEntityId) : s;
}

// A non-negative integer count; 0 when absent or not an integer.
std::int64_t intCount(const plexa::BlackboardReader& r, std::string_view key) {
    auto v = r.Get(key);
    if (!v) return 0;
    if (auto i = v->asInt()) return *i;
    if (auto u = v->asUint()) return static_cast<std::int64_t>(*u);
    return 0;
}

// An absent flag reads as false, so a step that never ran does not count as one where everything
// failed.
bool boolOf(const plexa::BlackboardReader& r, std::string_view key) {
    return plexa::BBBool(r, key).value_or(false);
}

// Missing elements and elements that do not parse both give an empty map, so callers go on without
// element data instead of failing.
media::StoryElements elementsOf(const plexa::BlackboardReader& r) {
    if (auto v = r.Get(keys::kStoryElements))
        if (auto els = media::storyElementsFrom(*v)) return std::move(*els);
    return {};
}

// The element ids of the run in story order, for ordering each character's
// clips: the scene's events when a scene is recorded, else the composition.
std::vector<std::string> storyOrder(const plexa::BlackboardReader& r) {
    std::vector<std::string> order;
    const std::string sceneEvents = media::bbString(r, keys::kSceneEventsJson);
    // Recorded scene events decide the order alone: if they do not parse, the order is empty and
    // the composition is not consulted.
    if (!core::trimSpace(sceneEvents).empty()) {
        if (auto events = media::parseEventList(sceneEvents))
            for (auto& ev : *events) order.push_back(std::move(ev.elementId));
        return order;
    }
    if (auto events = media::parseComposition(media::bbString(r, keys::kCompositionData)))
        for (auto& ev : *events) order.push_back(std::move(ev.elementId));
    return order;
}

// Registers a saved mix in media.json. The save is done by then: a registry
// that cannot be written is logged, never a failure of the save.
void registerMix(const media::NodeEnv& env, const plexa::BlackboardReader& r, const std::string& project,
                 std::string type, std::string relDir, std::string mixName, core::Map context) {
    workflow::MediaAsset asset;
    asset.type = std::move(type);
    asset.path = relDir + "/" + mixName;
    asset.format = "mp3";
    asset.provider = media::bbString(r, keys::kTtsProvider);
    // emplace keeps a manifestPath the caller has already put in the context. With relDir
    // "audio/scenes/s1/1700" the entry becomes "audio/scenes/s1/1700/manifest.json", relative like
    // the asset's own path.
    context.emplace("manifestPath", relDir + "/manifest.json");
    asset.context = std::move(context);
    // Only the warning tells of a failed append; nothing is returned, so the save handlers still
    // report success.
    if (auto id = workflow::AppendAsset(project, std::move(asset)); !id)
        env.logLine("warn", "media registry append failed", {{"path", relDir + "/" + mixName}, {"error", id.error().message()}});
}

core::Result<Writes> extractScene(const media::NodeEnv& env, const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "extract-scene";
    const std::string scene = sceneOf(r);
    if (scene.empty()) return nodeFail(node, "scene_id (or entity_id) is required");
    // A composition on the blackboard wins over the project's file, and project_path is needed
    // only when that text is blank. The file read is bounded by the record limit.
    std::string comp = media::bbString(r, keys::kCompositionData);
    if (core::trimSpace(comp).empty()) {
        const std::string project = media::projectPath(r, env);
        if (project.empty()) return nodeFail(node, "project_path is required");
        auto text = core::readFile(project + "/composition.json", core::kRecordFileLimit);
        if (!text) return nodeFail(node, text.error().message());
        comp = std::move(*text);
    }
    auto events = media::parseSceneDialogueEvents(comp, scene);
    if (!events) return nodeFail(node, events.error().message());
    const auto count = static_cast<std::int64_t>(events->size());
    // The scene id is written back even when it came from entity_id, so later steps find it under
    // scene_id.
    return Writes{{keys::kSceneId, core::Value(scene)},
                  {keys::kSceneEventsJson, core::Value(media::writeEventList(*events))},
                  {"scene_event_count", core::Value(count)}};
}

core::Result<Writes> mergeAudioTracks(const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "merge-audio-tracks";
    // Both kinds must have failed to stop here. If only one did, the merge goes on with what the
    // blackboard holds.
    if (boolOf(r, keys::kDialogueAllFailed) && boolOf(r, keys::kActionAllFailed))
        return nodeFail(node, "no audio generated: all dialogue and action segments failed");
    auto clips = media::requireBytesMap(r, keys::kDialogueClips);
    if (!clips) return nodeFail(node, clips.error().message());
    // Only the dialogue clips are merged into tracks and mix; from the action side this step takes
    // the failure flag and the skipped ids.
    MergedClips merged = mergeCharacterClips(*clips, elementsOf(r), storyOrder(r));

    std::vector<std::string> skipped, more;
    (void)media::readStringList(r, keys::kDialogueSkippedIds, skipped);
    if (media::readStringList(r, keys::kActionSkippedIds, more) == media::Lookup::Ok)
        skipped.insert(skipped.end(), more.begin(), more.end());
    // An id present in both lists occurs twice in the joined one, so duplicates are removed after
    // joining and not per list.
    skipped = dedupeAndSort(std::move(skipped));
    // Having no tracks is an error only when nothing was skipped either. With skipped ids the step
    // succeeds and writes an empty track map along with those ids.
    if (merged.tracks.empty() && skipped.empty()) return nodeFail(node, "no audio clips to merge");

    core::Map tracks;
    for (auto& [character, bytes] : merged.tracks) tracks.emplace(character, core::Value::Bytes(std::move(bytes)));
    // Counted before the writes are built: the braced list is evaluated left to right, so by the
    // time the count's entry is reached the map has been moved away.
    const auto trackCount = static_cast<std::int64_t>(tracks.size());
    // An absent count reads as 0, which marks the read as complete; a count of 2 sets the partial
    // flag and reports 2 missing segments.
    const std::int64_t failed = intCount(r, keys::kFailedSegmentCount);
    return Writes{{keys::kMergedTracks, core::Value(std::move(tracks))},
                  {keys::kFullMixAudio, core::Value::Bytes(std::move(merged.mix))},
                  {"merged_track_count", core::Value(trackCount)},
                  {keys::kAllSkippedIds, core::StringList(skipped)},
                  {keys::kPartialTableRead, core::Value(failed >= 1)},
                  {"missing_segment_count", core::Value(failed)}};
}

// The tracks and mix left by "merge-audio-tracks", or the node's error text.
core::Result<std::pair<Clips, std::string>> mergedOf(const plexa::BlackboardReader& r) {
    // Both values are required, and the first one missing gives the error. They are moved out as a
    // pair, so the caller owns the bytes.
    auto tracks = media::requireBytesMap(r, keys::kMergedTracks);
    if (!tracks) return core::fail(tracks.error());
    auto mix = media::requireBytes(r, keys::kFullMixAudio);
    if (!mix) return core::fail(mix.error());
    return std::pair{std::move(*tracks), std::move(*mix)};
}

core::Result<Writes> saveSceneAudioNode(const media::NodeEnv& env, const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "save-scene-audio";
    const std::string scene = sceneOf(r);
    if (scene.empty()) return nodeFail(node, "scene_id (or entity_id) is required");
    auto merged = mergedOf(r);
    if (!merged) return nodeFail(node, merged.error().message());
    const std::string project = media::projectPath(r, env);
    auto saved = saveSceneAudio(project, scene, merged->first, merged->second);
    if (!saved) return nodeFail(node, saved.error().message());
    // The save's own timestamp names the directory, so the registry path has to be built from its
    // result: scene "s1" saved at 1700 gives "audio/scenes/s1/1700".
    registerMix(env, r, project, "scene-audio", "audio/scenes/" + scene + "/" + std::to_string(saved->timestamp),
                "scene-mix.mp3", core::Map{{"sceneId", core::Value(scene)}});
    return Writes{{keys::kManifestPath, core::Value(saved->manifestPath)},
                  {"scene_mix_path", core::Value(saved->mixPath)}};
}

core::Result<Writes> saveTableReadNode(const media::NodeEnv& env, const workflow::ContextPtr& ctx,
                                       const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "save-table-read";
    const std::string project = media::projectPath(r, env);
    if (project.empty()) return nodeFail(node, "project_path is required");

    const std::string comp = media::bbString(r, keys::kCompositionData);
    Clips dialogue, action;
    bool haveDialogue = media::readBytesMap(r, keys::kDialogueClips, dialogue) == media::Lookup::Ok;
    // When all dialogue failed there may be no clip map at all. Treating that as an empty map
    // keeps the sequence path open, so the narration can still be saved.
    if (!haveDialogue && boolOf(r, keys::kDialogueAllFailed)) haveDialogue = true;  // an empty map
    // Action clips are optional: if they cannot be read, the map is emptied and the read is saved
    // without them.
    if (media::readBytesMap(r, keys::kActionClips, action) != media::Lookup::Ok) action.clear();
    std::vector<std::string> skipped;
    (void)media::readStringList(r, keys::kAllSkippedIds, skipped);

    core::Result<SavedTableRead> saved;
    // The sequence needs the composition for its order and the separate clips for its parts. If
    // either is absent, the already merged tracks are saved instead.
    if (!comp.empty() && haveDialogue) {
        SaveOptions opts;
        opts.read = media::readOptionsFrom(r);
        saved = saveTableReadWithSequence(project, dialogue, action, elementsOf(r), comp, skipped, ctx, opts);
    } else {
        // The merged tracks are required only on this path, so a run with a composition and clips
        // does not depend on the merge step.
        auto merged = mergedOf(r);
        if (!merged) return nodeFail(node, merged.error().message());
        saved = saveTableRead(project, merged->first, merged->second);
    }
    if (!saved) return nodeFail(node, saved.error().message());
    // Clips left out do not fail the node; each gets a warning with its element id, and the read
    // is still registered.
    for (const auto& id : saved->unusable)
        env.logLine("warn", "table read: clip is no audio ffmpeg could convert, left out", {{"element_id", id}});
    for (const auto& t : saved->renamed)
        env.logLine("warn", "table read: character track renamed (\"narrator.mp3\" is the narrator's track)",
                    {{"character_id", t.characterId}, {"filename", t.filename}});
    // No context of its own is passed, so the asset's context holds just the manifest path that
    // registerMix adds.
    registerMix(env, r, project, "table-read", "audio/table-reads/" + std::to_string(saved->timestamp), "full-mix.mp3", {});
    return Writes{{keys::kManifestPath, core::Value(saved->manifestPath)},
                  {"full_mix_path", core::Value(saved->mixPath)}};
}

}  // namespace

// The handlers outlive this call, so those that need env capture a copy of it and not the
// reference. Assigning by name replaces a handler already installed under that name.
void installNodes(workflow::NodeExecutor& ex, const media::NodeEnv& env) {
    ex.mediaHandlers["extract-scene"] = [env](const workflow::ContextPtr&, const plexa::BlackboardReader& r) {
        return extractScene(env, r);
    };
    // Merging works on blackboard values alone, so nothing is captured and the context is ignored.
    ex.mediaHandlers["merge-audio-tracks"] = [](const workflow::ContextPtr&, const plexa::BlackboardReader& r) {
        return mergeAudioTracks(r);
    };
    ex.mediaHandlers["save-scene-audio"] = [env](const workflow::ContextPtr&, const plexa::BlackboardReader& r) {
        return saveSceneAudioNode(env, r);
    };
    // This is the one handler that hands its context on, and only the sequence save receives it.
    ex.mediaHandlers["save-table-read"] = [env](const workflow::ContextPtr& ctx, const plexa::BlackboardReader& r) {
        return saveTableReadNode(env, ctx, r);
    };
}

}  // namespace mixing
