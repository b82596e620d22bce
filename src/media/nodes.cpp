/*
 * Implements the speech nodes of a workflow and registers them with the executor by name. Each
 * node reads its inputs from the blackboard and returns either the keys to write or an error, so
 * nodes meet only through those keys and the project's files. Casting, profile and composition
 * nodes prepare the inputs, the generating nodes voice them, and the save nodes write audio and
 * register it as media assets. The dialogue and action batches do their own preparation and then
 * share runBatch for the deadline, the fallback probes and the case where every segment failed.
 */
#include "media/nodes.h"

#include <algorithm>

#include "core/flags.h"
#include "core/fs.h"
#include "media/batch.h"
#include "media/casting.h"
#include "media/keys.h"
#include "media/reading.h"
#include "speech/fallback.h"
#include "workflow/media_registry.h"

namespace media {

namespace {

// Each line of a batch as the payload of a progress event: position, count,
// "scope" ("dialogue" or "action"), element id and how it ended.
decltype(BatchInput::progress) batchProgress(const NodeEnv& env, std::string scope) {
    // With no reporter the result is an empty function, so whoever calls it has to test it first.
    // Otherwise the lambda keeps the pointer to the reporter, not a copy, so the reporter must
    // outlive the batch.
    if (!env.progress || !*env.progress) return {};
    const auto* sink = env.progress;
    return [sink, scope = std::move(scope)](std::size_t current, std::size_t total, const std::string& id,
                                            std::string_view status) {
        (*sink)(core::Map{{"current", core::Value(static_cast<std::int64_t>(current))},
                          {"total", core::Value(static_cast<std::int64_t>(total))},
                          {"scope", core::Value(scope)},
                          {"entity_id", core::Value(id)},
                          {"entity_status", core::Value(status)}});
    };
}


using workflow::ContextPtr;
using workflow::NodeExecutionError;

core::Value stringMap(const std::map<std::string, std::string>& m) {
    core::Map out;
    for (const auto& [k, v] : m) out.emplace(k, core::Value(v));
    return core::Value(std::move(out));
}

// The bound of a batch: ttsTimeout per event, at least one ttsTimeout.
ContextPtr batchContext(const ContextPtr& ctx, std::size_t events) {
    // No events count as one, because a factor of 0 would give a deadline that has already passed.
    // Ten events get ten times ttsTimeout for the batch as a whole, so a slow line can use time
    // that quick ones left over.
    const auto n = static_cast<std::int64_t>(std::max<std::size_t>(events, 1));
    return ctx->withTimeout(std::chrono::duration_cast<core::Context::Clock::duration>(ttsTimeout * n));
}

std::string textOf(const core::Error& e) { return e.message(); }

// Resolves a profile into the profile keys of the run.
core::Result<Writes> resolveVoiceProfile(const ContextPtr& ctx, const std::string& profileID, const NodeEnv& env) {
    // The error is passed on without a node name, since several nodes resolve profiles through
    // this function. resolve-narrator adds its own name and text to it.
    auto p = speech::resolveVoiceProfileConfig(ctx, profileID, env.toolsPath);
    if (!p) return core::fail(p.error());
    return profileWrites(*p);
}

// Probes the fallback order once for a batch and logs what each probe found.
speech::ProbeMap probeFallbacks(const ContextPtr& ctx, const speech::FallbackResolver& resolver, const NodeEnv& env) {
    speech::ProbeMap probes = resolver.CheckAllAvailability(ctx);
    // The loop follows the fallback order and not the probe map, so the log lines come in the
    // order of preference and a provider without a probe still gets a line.
    for (const auto& name : resolver.fallbackOrder()) {
        auto it = probes.find(name);
        if (it == probes.end()) {
            env.logLine("info", "tts preflight",
                        {{"provider", name}, {"connected", "false"}, {"error", "no probe"}, {"duration_ms", "0"}});
            continue;
        }
        const auto& p = it->second;
        // A provider counts as connected only when there is a health answer, that answer says so
        // and the probe reported no error. The pointer-like Health is tested before it is read.
        const bool connected = p.Health && p.Health->Connected && !p.Err;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.Duration).count();
        env.logLine("info", "tts preflight",
                    {{"provider", name},
                     {"connected", connected ? "true" : "false"},
                     {"error", p.Err ? p.Err->message() : std::string()},
                     {"duration_ms", std::to_string(ms)}});
    }
    return probes;
}

speech::FallbackResolver makeResolver(const NodeEnv& env) {
    speech::FallbackResolver r;
    r.FallbackOrder = speech::DefaultFallbackOrder();
    r.ToolsPath = env.toolsPath;
    // The factory is handed over as it stands, null included, whereas the nodes that need an
    // adapter themselves call env.factory().
    r.NewAdapter = env.ttsFactory;
    return r;
}

std::string languageOf(const plexa::BlackboardReader& r) {
    // An absent, empty or non-string language gives "en", so speech requests from here carry a
    // language code in every case.
    std::string lang = bbString(r, keys::kLanguage);
    return lang.empty() ? "en" : lang;
}

// ---- voice casting and single pieces of speech ----

core::Result<Writes> loadCasting(const NodeEnv& env, const plexa::BlackboardReader& r) {
    return loadCastingContext(projectPath(r, env), bbString(r, keys::kEntityId), env);
}

core::Result<Writes> resolveVoiceProfileNode(const NodeEnv& env, const ContextPtr& ctx,
                                             const plexa::BlackboardReader& r) {
    std::string id = bbString(r, keys::kVoiceProfileId);
    if (id.empty()) return core::fail(NodeExecutionError("resolve-voice-profile", "voice_profile_id not set on blackboard"));
    return resolveVoiceProfile(ctx, id, env);
}

core::Result<Writes> buildAuditionTextNode(const plexa::BlackboardReader& r) {
    std::string name = bbString(r, keys::kCharacterName);
    if (name.empty()) name = "this character";
    return Writes{{keys::kAuditionText,
                   core::Value(buildAuditionText(name, bbString(r, keys::kVoiceName),
                                                 bbString(r, keys::kTtsProvider)))}};
}

core::Result<Writes> generateSpeechNode(const NodeEnv& env, const ContextPtr& ctx, const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "generate-speech";
    std::string provider = bbString(r, keys::kTtsProvider);
    if (provider.empty()) provider = "voicebox";
    // The adapter is made before the text is looked at, so with both a bad provider and an empty
    // text the provider's error is the one reported.
    auto adapter = env.factory()(provider, bbString(r, keys::kTtsEndpoint), bbString(r, keys::kTtsApiKey));
    if (!adapter) return core::fail(NodeExecutionError(node, textOf(adapter.error())));
    std::string voice = bbString(r, keys::kProviderVoiceId);
    // A profile that names no provider voice is addressed by its own profile id.
    if (voice.empty()) voice = bbString(r, keys::kVoiceProfileId);
    const std::string text = bbString(r, keys::kAuditionText);
    // Text of nothing but white space is refused here, before a request is made for it.
    if (core::trimSpace(text).empty())
        return core::fail(NodeExecutionError(node, "no dialogue found for character (audition_text is empty)"));
    // A single piece of speech gets one ttsTimeout, the same share that each event adds to the
    // deadline of a batch.
    auto bounded = ctx->withTimeout(std::chrono::duration_cast<core::Context::Clock::duration>(ttsTimeout));
    auto w = generateSpeech(bounded, **adapter, text, languageOf(r), bbString(r, "instruct"), voice,
                            bbString(r, keys::kTtsSourceKey));
    if (!w) return core::fail(NodeExecutionError(node, textOf(w.error())));
    return w;
}

// The audio of a save node; a node error when it is missing or not bytes.
core::Result<std::string> audioOf(std::string_view node, const plexa::BlackboardReader& r) {
    std::string audio;
    // Absent and wrong-typed audio give different messages, which tells a step that did not run
    // from one that wrote something else under the key.
    switch (readBytes(r, keys::kAudioData, audio)) {
        case Lookup::Absent: return core::fail(NodeExecutionError(node, "no audio_data on blackboard"));
        case Lookup::WrongType: return core::fail(NodeExecutionError(node, "audio_data is not bytes"));
        case Lookup::Ok: break;
    }
    return audio;
}

std::string formatOf(const plexa::BlackboardReader& r) {
    std::string f = bbString(r, keys::kAudioFormat);
    // The result also serves as the file extension in save-dialogue-audio, so an absent format
    // gives files ending in ".wav".
    return f.empty() ? "wav" : f;
}

core::Result<Writes> saveSpeechAudioNode(const NodeEnv& env, const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "save-speech-audio";
    // Without a character the auditions would land in assets/characters/ itself.
    const std::string character = bbString(r, keys::kEntityId);
    if (character.empty()) return core::fail(NodeExecutionError(node, "entity_id (character) is required"));
    auto audio = audioOf(node, r);
    if (!audio) return core::fail(audio.error());
    // These four values only describe the audition for the saved asset. Any of them may be empty
    // without failing the save.
    SaveSpeechAudioContext meta{bbString(r, keys::kTtsProvider), bbString(r, keys::kVoiceName),
                                bbString(r, keys::kCharacterName), bbString(r, keys::kAuditionText)};
    return saveSpeechAudio(projectPath(r, env), character, bbString(r, keys::kVoiceProfileId), *audio, formatOf(r),
                           &meta);
}

core::Result<Writes> saveDialogueAudioNode(const NodeEnv& env, const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "save-dialogue-audio";
    const std::string character = bbString(r, keys::kEntityId);
    const std::string element = bbString(r, "element_id");
    if (character.empty()) return core::fail(NodeExecutionError(node, "entity_id (character) is required"));
    if (element.empty()) return core::fail(NodeExecutionError(node, "element_id is required"));
    auto audio = audioOf(node, r);
    if (!audio) return core::fail(audio.error());
    const std::string format = formatOf(r);
    // All three values become parts of the path, so they are checked before any directory is made.
    // For character "maren", element "e1" and format "mp3" the file is
    // assets/characters/maren/dialogue/e1_<ms>.mp3 below the project.
    if (!ValidPathComponent(character))
        return core::fail(NodeExecutionError(node, "invalid character id " + core::quote(character)));
    if (!ValidPathComponent(element))
        return core::fail(NodeExecutionError(node, "invalid element id " + core::quote(element)));
    if (!ValidPathComponent(format))
        return core::fail(NodeExecutionError(node, "invalid audio format " + core::quote(format)));

    const std::string project = projectPath(r, env);
    const std::string rel = "assets/characters/" + character + "/dialogue";
    const std::string dir = project + "/" + rel;
    if (auto ok = core::makeDirs(dir); !ok)
        return core::fail(NodeExecutionError(node, "create dialogue dir: " + ok.error().message()));
    auto saved = writeNewTimestampedFile(dir, element, format, *audio);
    if (!saved) return core::fail(NodeExecutionError(node, "write audio: " + saved.error().message()));

    workflow::MediaAsset asset;
    asset.type = "dialogue-audio";
    // The registry gets the path relative to the project, while the blackboard gets the full path
    // from the save. Keep the two apart when changing either.
    asset.path = rel + "/" + saved->name;
    asset.format = format;
    asset.provider = bbString(r, keys::kTtsProvider);
    asset.context = {{"characterId", core::Value(character)}, {"elementId", core::Value(element)}};
    // The scene is added only when the run has one, so the asset's context holds no empty sceneId.
    if (std::string scene = bbString(r, keys::kSceneId); !scene.empty()) asset.context["sceneId"] = core::Value(scene);
    // The audio is saved whatever the registry says.
    (void)workflow::AppendAsset(project, std::move(asset));
    return Writes{{keys::kSavedAudioPath, core::Value(saved->path)},
                  {keys::kSavedAudioFilename, core::Value(saved->name)}};
}

core::Result<Writes> loadFullCastingNode(const NodeEnv& env, const plexa::BlackboardReader& r) {
    // The map travels as JSON text under its key and not as a map value, so readers have to parse
    // it.
    return Writes{{keys::kCastingMap, core::Value(castingMapJson(loadFullCastingMap(projectPath(r, env))))}};
}

core::Result<Writes> loadCompositionNode(const NodeEnv& env, const ContextPtr& ctx, const plexa::BlackboardReader& r) {
    const std::string project = projectPath(r, env);
    // A reading plan made from an earlier story would read the old scenes
    // (and silence for what was renamed): it is rebuilt from the story first.
    auto rebuilt = refreshComposition(ctx, project, env.toolsPath);
    if (!rebuilt) return core::fail(rebuilt.error());
    if (*rebuilt) env.logLine("info", "table read: composition.json was made from an earlier story, rebuilt");
    auto text = loadComposition(project);
    if (!text) return core::fail(text.error());
    // The caps of a read are checked here, before any line is voiced, and
    // again by the save.
    if (auto events = parseComposition(*text)) {
        double total = 0;
        // A negative duration counts as 0, so it cannot make room for others under the cap: 1200,
        // -500 and 800 add up to 2000, not 1500.
        for (const auto& e : *events) total += std::max(e.durationMs, 0.0);
        if (auto st = checkReadLimits(events->size(), total); !st) return core::fail(st.error());
    }
    // The text goes on the blackboard unparsed. The action batch reads it from there and goes back
    // to the project only when it is blank.
    return Writes{{keys::kCompositionData, core::Value(std::move(*text))}};
}

// ---- narrator and the audio batches ----

core::Result<Writes> loadNarratorNode(const NodeEnv& env, const plexa::BlackboardReader& r) {
    // An id already set for the run wins, and info.json is then not read. This also lets a run
    // choose a narrator without a project path.
    if (std::string id = bbString(r, keys::kNarratorVoiceProfileId); !id.empty())
        return Writes{{keys::kNarratorVoiceProfileId, core::Value(id)}};
    const std::string project = projectPath(r, env);
    if (project.empty()) return core::fail(NodeExecutionError("load-narrator", "project_path is required"));
    auto id = readNarratorFromInfo(project);
    if (!id)
        env.logLine("debug", "narrator: no narrator voice profile in info.json", {{"error", id.error().message()}});
    // Having no narrator is a normal outcome, so the node writes an empty id instead of failing.
    // resolve-narrator then reports false, and the action batch returns no audio.
    return Writes{{keys::kNarratorVoiceProfileId, core::Value(id ? *id : std::string())}};
}

core::Result<Writes> resolveNarratorNode(const NodeEnv& env, const ContextPtr& ctx, const plexa::BlackboardReader& r) {
    const std::string id = bbString(r, keys::kNarratorVoiceProfileId);
    // Only the flag is written here, so the run's voice profile keys keep the values they had.
    if (id.empty()) return Writes{{"narrator_resolved", core::Value(false)}};
    auto w = resolveVoiceProfile(ctx, id, env);
    if (!w) return core::fail(NodeExecutionError("resolve-narrator", "resolve narrator voice: " + w.error().message()));
    // The flag is added to the profile's own writes, so both reach the blackboard as one result of
    // the node.
    w->push_back({"narrator_resolved", core::Value(true)});
    return w;
}

// What sets the dialogue batch and the action batch apart where they meet the
// blackboard: the node's name, the scope of their progress events and the keys
// of an outcome in which every segment failed.
struct BatchNode {
    std::string_view node;
    std::string_view scope;  // "dialogue" or "action"
    const char* clipsKey;
    const char* skippedIdsKey;
    const char* allFailedKey;
};
constexpr BatchNode kDialogueBatch{"process-dialogue-batch", "dialogue", keys::kDialogueClips,
                                   keys::kDialogueSkippedIds, keys::kDialogueAllFailed};
constexpr BatchNode kActionBatch{"process-action-batch", "action", keys::kActionClips, keys::kActionSkippedIds,
                                 keys::kActionAllFailed};

// The shared part of the two batch nodes: `events` voiced by `generate` under
// the batch's deadline, with the fallback order probed once for the batch.
// Every segment failing is no node failure: the clips are empty, the failed
// ids listed and the all-failed flag set. Success writes what `done` makes of
// the result; any other error fails the node with its text.
using GenerateBatch = std::function<BatchOutcome<BatchResult>(const ContextPtr&, const BatchInput&)>;
core::Result<Writes> runBatch(const NodeEnv& env, const ContextPtr& ctx, const plexa::BlackboardReader& r,
                              const BatchNode& b, std::vector<BatchEvent> events, const StoryElements& elements,
                              const GenerateBatch& generate, const std::function<Writes(BatchResult&)>& done) {
    // The deadline is taken from the event count here because the events are moved into the batch
    // input further down, after which the vector no longer tells the size.
    auto batchCtx = batchContext(ctx, events.size());
    const auto resolver = makeResolver(env);
    // The probes run under the run's own context, not under the batch's. Their result is shared by
    // all events, so a provider that is down is not probed again for each line.
    const auto probes = probeFallbacks(ctx, resolver, env);
    // The input holds pointers to the elements, the resolver and the probes. They must stay alive
    // and unchanged until generate returns, which is why it is called and finished within this
    // function.
    BatchInput in{std::move(events), &elements, languageOf(r), &resolver, &probes,
                  batchProgress(env, std::string(b.scope))};
    auto res = generate(batchCtx, in);
    if (!res) {
        // This case returns before done is called, so only these three keys are written. For
        // dialogue that means no story_elements, counts or audio_format, and readers must check
        // the all-failed flag first.
        if (res.error().allFailed) {
            return Writes{{b.clipsKey, core::Value(core::Map{})},
                          {b.skippedIdsKey, core::StringList(res.error().allFailed->SkippedIDs)},
                          {b.allFailedKey, core::Value(true)}};
        }
        return core::fail(NodeExecutionError(b.node, textOf(res.error().error)));
    }
    // The result is handed over for good: done may move the clips out of it, as nothing here reads
    // it afterwards.
    return done(*res);
}

core::Result<Writes> processDialogueBatchNode(const NodeEnv& env, const ContextPtr& ctx,
                                              const plexa::BlackboardReader& r) {
    const std::string_view node = kDialogueBatch.node;
    const std::string project = projectPath(r, env);
    if (project.empty()) return core::fail(NodeExecutionError(node, "project_path is required"));
    auto elements = loadStoryElements(project);
    if (!elements) return core::fail(NodeExecutionError(node, textOf(elements.error())));

    const auto castingMap = resolveCastingMap(r, project);
    // Providers are checked against the casting before the events are worked out, so a cast with
    // an unreachable provider stops the node before any line is voiced.
    auto preflight = speech::PreflightProviders(ctx, castingMap, env.toolsPath, env.factory());
    if (!preflight.Errors.empty()) {
        std::string joined;
        // All errors are reported at once, so a user can correct the whole cast in one go. Two
        // errors "a" and "b" read "a; b".
        for (const auto& e : preflight.Errors) joined += (joined.empty() ? "" : "; ") + e;
        return core::fail(NodeExecutionError(node, joined));
    }

    auto events = resolveDialogueEvents(r, project);
    if (!events) return core::fail(NodeExecutionError(node, textOf(events.error())));
    // A dialogue batch with nothing to say is an error, unlike the action batch, which returns
    // empty results in that case.
    if (events->empty()) return core::fail(NodeExecutionError(node, "no dialogue events to process"));

    // Both lambdas capture locals by reference. That holds because runBatch calls them before it
    // returns and does not store them.
    auto generate = [&](const ContextPtr& batchCtx, const BatchInput& in) {
        return generateDialogueBatch(batchCtx, env, in, castingMap);
    };
    auto done = [&](BatchResult& res) {
        // Counted first and used twice: 2 failed segments give partial_table_read true and a count
        // of 2, and none give false and 0. The story elements are moved out only in this callback,
        // when the batch no longer needs them through its pointer.
        const auto failed = static_cast<std::int64_t>(res.FailedSegments.size());
        return Writes{{keys::kDialogueClips, core::Value(std::move(res.Clips))},
                      {keys::kStoryElements, storyElementsValue(std::move(*elements))},
                      {"generated_event_count", core::Value(res.Generated)},
                      {"skipped_event_count", core::Value(res.Skipped)},
                      {keys::kAudioFormat, core::Value(res.Format)},
                      {keys::kDialogueSkippedIds, core::StringList(res.FailedSegments)},
                      {"failed_segments", core::StringList(res.FailedSegments)},
                      {"fallback_providers", stringMap(res.FallbacksUsed)},
                      {keys::kPartialTableRead, core::Value(failed > 0)},
                      {keys::kFailedSegmentCount, core::Value(failed)}};
    };
    return runBatch(env, ctx, r, kDialogueBatch, std::move(*events), *elements, generate, done);
}

// The result for a read without a narrator or without action lines. It writes an empty map and not
// an absent key, because save-action-audio fails when action_clips is missing; with an empty map
// it saves 0 files.
Writes noActionAudio() {
    return {{keys::kActionClips, core::Value(core::Map{})},
            {"action_generated_count", core::Value(std::int64_t{0})},
            {"action_skipped_count", core::Value(std::int64_t{0})}};
}

core::Result<Writes> processActionBatchNode(const NodeEnv& env, const ContextPtr& ctx,
                                            const plexa::BlackboardReader& r) {
    const std::string_view node = kActionBatch.node;
    const std::string project = projectPath(r, env);
    if (project.empty()) return core::fail(NodeExecutionError(node, "project_path is required"));
    const std::string narrator = bbString(r, keys::kNarratorVoiceProfileId);
    // This comes before the project's elements are loaded and before any provider is contacted, so
    // a run without a narrator costs nothing here.
    if (narrator.empty()) return noActionAudio();

    auto profile = speech::resolveVoiceProfileConfig(ctx, narrator, env.toolsPath);
    if (!profile) return core::fail(NodeExecutionError(node, "resolve narrator profile: " + profile.error().message()));
    // The narrator's provider is probed where the profile says it lives (its
    // endpoint and key), as the dialogue preflight does for the cast.
    auto available = speech::CheckTargetsAvailability(ctx, {{profile->Provider, profile->Endpoint, profile->APIKey}},
                                                      env.factory());
    // The action batch fails at once when the narrator's own provider is down, before any line is
    // voiced. The message carries the provider's own advice, or a general hint when there is none.
    if (!available[profile->Provider]) {
        std::string hint = speech::providerRemediation(profile->Provider);
        if (hint.empty()) hint = "check provider configuration";
        return core::fail(NodeExecutionError(
            node, "narrator provider " + core::quote(profile->Provider) + " unavailable: " + hint));
    }

    auto elements = loadStoryElements(project);
    if (!elements) return core::fail(NodeExecutionError(node, textOf(elements.error())));
    std::string comp = bbString(r, keys::kCompositionData);
    // The run's composition has priority, so this batch reads the same text that load-composition
    // checked. A blank one counts as absent and is loaded from the project.
    if (core::trimSpace(comp).empty()) {
        auto text = loadComposition(project);
        if (!text) return core::fail(NodeExecutionError(node, textOf(text.error())));
        comp = std::move(*text);
    }
    const ReadOptions opts = readOptionsFrom(r);
    // The same options go into the plan and into the choice of events. With different ones, lines
    // could be picked by other rules than those the plan was built with.
    auto plan = readingPlan(comp, opts, &*elements);
    if (!plan) return core::fail(NodeExecutionError(node, textOf(plan.error())));
    // Wrapped in an optional so that it is used the way the dialogue node uses its events, with ->
    // and a move out of *events.
    auto events = std::optional(eventsFor(*plan, Voice::Narrator, opts));
    if (events->empty()) return noActionAudio();

    auto generate = [&](const ContextPtr& batchCtx, const BatchInput& in) {
        return generateActionBatch(batchCtx, env, in, narrator);
    };
    auto done = [](BatchResult& res) {
        std::string fallback;
        // FallbacksUsed is ordered by key, and only its first entry is reported. With {"a1": "x",
        // "a2": "y"} the result is "x"; when no fallback was used it is "".
        if (!res.FallbacksUsed.empty()) fallback = res.FallbacksUsed.begin()->second;
        return Writes{{keys::kActionClips, core::Value(std::move(res.Clips))},
                      {"action_generated_count", core::Value(res.Generated)},
                      {"action_skipped_count", core::Value(res.Skipped)},
                      {keys::kActionSkippedIds, core::StringList(res.FailedSegments)},
                      {"action_failed_segments", core::StringList(res.FailedSegments)},
                      {"action_fallback_provider", core::Value(fallback)}};
    };
    return runBatch(env, ctx, r, kActionBatch, std::move(*events), *elements, generate, done);
}

core::Result<Writes> saveActionAudioNode(const NodeEnv& env, const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "save-action-audio";
    auto read = requireBytesMap(r, keys::kActionClips);
    if (!read) return core::fail(NodeExecutionError(node, textOf(read.error())));
    // requireBytesMap has made sure that every value is bytes, so the asBytes() results below can
    // be used without a null test.
    const BytesMap& clips = *read;
    // Every id becomes a file name: refuse the batch before writing anything.
    for (const auto& [id, clip] : clips)
        if (!clip.asBytes()->empty() && !ValidPathComponent(id))
            return core::fail(NodeExecutionError(node, "invalid element id " + core::quote(id)));
    const std::string project = projectPath(r, env);
    const std::string provider = bbString(r, keys::kTtsProvider);
    std::int64_t saved = 0;
    for (const auto& [id, clip] : clips) {
        const std::string& audio = *clip.asBytes();
        // An empty clip gets no file, no asset and no place in the count. The check above leaves
        // out its id for the same reason, as it never becomes a file name.
        if (audio.empty()) continue;
        const std::string dir = project + "/audio/actions";
        if (auto ok = core::makeDirs(dir); !ok)
            return core::fail(NodeExecutionError(node, "create action audio dir: " + ok.error().message()));
        // The extension is fixed to mp3 here and audio_format is not read, so the asset's format
        // below has to say the same.
        auto file = writeNewTimestampedFile(dir, id, "mp3", audio);
        if (!file) return core::fail(NodeExecutionError(node, "write action audio: " + file.error().message()));
        workflow::MediaAsset asset;
        asset.type = "action-audio";
        asset.path = "audio/actions/" + file->name;
        asset.format = "mp3";
        asset.provider = provider;
        asset.context = {{"elementId", core::Value(id)}};
        // A registry failure ends this node, whereas save-dialogue-audio ignores it. Files and
        // assets from earlier rounds stay in place, and since file names are never reused, a
        // repeated run adds new files beside them.
        if (auto ok = workflow::AppendAsset(project, std::move(asset)); !ok)
            return core::fail(NodeExecutionError(node, "append asset: " + ok.error().message()));
        ++saved;
    }
    return Writes{{"action_audio_saved", core::Value(saved)}};
}

}  // namespace

void installSpeechNodes(workflow::NodeExecutor& ex, const NodeEnv& envIn) {
    // The batches report each line through the executor's progress reporter.
    NodeEnv env = envIn;
    // This is the address of the executor's member, so a reporter set or replaced after
    // installation is still found. In return the executor must stay at the same address as long as
    // its handlers can run.
    env.progress = &ex.progress;
    // Every handler keeps its own copy of the environment: the executor may
    // outlive the caller's NodeEnv.
    auto add = [&](std::string kind, auto fn) {
        // Assigning by name replaces a handler already registered under it, so installing twice
        // leaves one handler per name. The function object is copied into the handler because the
        // local one ends with this call.
        ex.mediaHandlers[std::move(kind)] = [env, fn](const ContextPtr& ctx, const plexa::BlackboardReader& r) {
            // Nodes call withTimeout on the context without testing it, so a null one is replaced
            // by the background context.
            return fn(env, ctx ? ctx : core::Context::background(), r);
        };
    };
    // The lambdas capture nothing and only fit each node to the common signature, dropping the
    // arguments it does not take. The names must match the node names that workflows use.
    add("load-casting", [](const NodeEnv& e, const ContextPtr&, const plexa::BlackboardReader& r) { return loadCasting(e, r); });
    add("resolve-voice-profile", [](const NodeEnv& e, const ContextPtr& c, const plexa::BlackboardReader& r) {
        return resolveVoiceProfileNode(e, c, r);
    });
    add("build-audition-text",
        [](const NodeEnv&, const ContextPtr&, const plexa::BlackboardReader& r) { return buildAuditionTextNode(r); });
    add("generate-speech", [](const NodeEnv& e, const ContextPtr& c, const plexa::BlackboardReader& r) {
        return generateSpeechNode(e, c, r);
    });
    add("save-speech-audio",
        [](const NodeEnv& e, const ContextPtr&, const plexa::BlackboardReader& r) { return saveSpeechAudioNode(e, r); });
    add("save-dialogue-audio",
        [](const NodeEnv& e, const ContextPtr&, const plexa::BlackboardReader& r) { return saveDialogueAudioNode(e, r); });
    add("load-full-casting",
        [](const NodeEnv& e, const ContextPtr&, const plexa::BlackboardReader& r) { return loadFullCastingNode(e, r); });
    add("load-composition",
        [](const NodeEnv& e, const ContextPtr& c, const plexa::BlackboardReader& r) { return loadCompositionNode(e, c, r); });
    // Place this before resolve-narrator and process-action-batch in a workflow: both read the
    // narrator id it writes, and both treat an absent id as having no narrator.
    add("load-narrator",
        [](const NodeEnv& e, const ContextPtr&, const plexa::BlackboardReader& r) { return loadNarratorNode(e, r); });
    add("resolve-narrator", [](const NodeEnv& e, const ContextPtr& c, const plexa::BlackboardReader& r) {
        return resolveNarratorNode(e, c, r);
    });
    add("process-dialogue-batch", [](const NodeEnv& e, const ContextPtr& c, const plexa::BlackboardReader& r) {
        return processDialogueBatchNode(e, c, r);
    });
    add("process-action-batch", [](const NodeEnv& e, const ContextPtr& c, const plexa::BlackboardReader& r) {
        return processActionBatchNode(e, c, r);
    });
    // Has to run after process-action-batch, whose action_clips it requires. When the whole batch
    // failed, that map is empty and this node succeeds with a count of 0.
    add("save-action-audio",
        [](const NodeEnv& e, const ContextPtr&, const plexa::BlackboardReader& r) { return saveActionAudioNode(e, r); });
}

}  // namespace media
