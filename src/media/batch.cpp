/*
 * Turns the dialogue and action events of a composition into audio clips keyed by element id. The
 * loaders at the top supply the inputs: events, story elements, the casting map and the narrator's
 * profile id. The two batch functions differ in how they pick a voice and share one loop, which
 * finds the event's element, asks for its voice, generates speech with fallback and brings the
 * audio to MP3 where it can. A failed segment is recorded and the loop goes on, while an error
 * from resolving a voice or from the generator itself ends the batch.
 */
#include "media/batch.h"

#include "core/flags.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "media/casting.h"
#include "media/json_doc.h"
#include "media/keys.h"
#include "media/reading.h"
#include "project/paths.h"
#include "speech/convert.h"
#include "story/model.h"

namespace media {

namespace {

// Of the project's info.json, the narrator's voice profile only.
struct InfoFile {
    std::string narratorVoiceProfileId;
};
constexpr auto kInfoFields = std::to_array<core::json::Field<InfoFile>>({
    core::json::text<&InfoFile::narratorVoiceProfileId>("narratorVoiceProfileId"),
});

core::Result<std::vector<BatchEvent>> eventsOfType(std::string_view compJSON, std::string_view type) {
    auto all = parseComposition(compJSON);
    if (!all) return core::fail(core::Error::wrap("parse composition_data", all.error()));
    std::vector<BatchEvent> out;
    // Events are moved out of the parsed list, which is dropped on return; their order in the
    // composition is kept.
    for (auto& e : *all)
        if (e.elementType == type) out.push_back(std::move(e));
    return out;
}

bool blank(std::string_view s) { return core::trimSpace(s).empty(); }

speech::SegmentLog segmentLog(const NodeEnv& env) {
    // The returned log holds a reference to env, so it must not outlive it; voiceEvent uses it
    // only for the length of one call.
    return [&env](std::string_view level, std::string_view msg,
                  const std::vector<std::pair<std::string, std::string>>& attrs) { env.logLine(level, msg, attrs); };
}

void report(const BatchInput& in, std::size_t index, const BatchEvent& ev, std::string_view status) {
    // The callback is optional. The index counts from 1, as generateBatch raises it before
    // reporting, so the last of three events arrives as 3 of 3.
    if (in.progress) in.progress(index, in.events.size(), ev.elementId, status);
}

// How voicing `ev` ended: a clip, a failed segment, or nothing to voice.
std::string_view statusOf(const BatchResult& out, const BatchEvent& ev) {
    if (out.Clips.contains(ev.elementId)) return "completed";
    // Looking at the last entry is enough because generateBatch calls this straight after
    // voiceEvent, which appends at most one id, that of its own event.
    if (!out.FailedSegments.empty() && out.FailedSegments.back() == ev.elementId) return "failed";
    return "skipped";
}

// Voices one event: the shared part of the dialogue and action batches.
// Returns an error only when the batch must stop.
core::Status voiceEvent(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env, const BatchInput& in,
                        const std::string& kind, const BatchEvent& ev, const StoryElement& el,
                        const speech::SegmentConfig& cfg, BatchResult& out) {
    speech::TTSRequest req;
    // Only action text goes through spokenNarration, which also takes the element's type, since
    // headings and other narrated elements share this batch; dialogue is just trimmed.
    req.Text = kind == "action" ? spokenNarration(el.type, el.text) : std::string(core::trimSpace(el.text));
    req.ProfileID = cfg.voiceID;
    req.Language = in.language;
    req.SourceKey = cfg.sourceKey;
    // Stands in when the caller gave no probes; being static, it stays valid for as long as
    // anything refers to it.
    static const speech::ProbeMap noProbes;
    auto seg = speech::GenerateWithFallback(ctx, in.resolver, in.probes ? *in.probes : noProbes, ev.elementId, kind,
                                            cfg, std::move(req), segmentLog(env));
    // An error here stops the whole batch, unlike a segment that comes back marked skip, which is
    // recorded below and lets the next event run.
    if (!seg) return core::fail(seg.error());
    if (seg->skip || !seg->result) {
        ++out.Skipped;
        out.FailedSegments.push_back(ev.elementId);
        return {};
    }
    // A result with no bytes is skipped without being listed as failed, so it does not count
    // towards AllSegmentsFailedError. If one event yields a clip, one is marked skip and one
    // returns no bytes, the batch ends with Generated 1, Skipped 2 and one entry in
    // FailedSegments.
    if (seg->result->Audio.empty()) {
        ++out.Skipped;
        return {};
    }
    auto [audio, format] = normalizeToMP3(ctx, std::move(seg->result->Audio), seg->result->Format, ev.elementId, env);
    if (audio.empty()) {  // the reply was no audio at all: a failed segment
        ++out.Skipped;
        out.FailedSegments.push_back(ev.elementId);
        return {};
    }
    out.Clips[ev.elementId] = core::Value::Bytes(std::move(audio));
    out.Format = std::move(format);
    ++out.Generated;
    // Only segments that a fallback provider voiced get an entry; an id missing from this map used
    // the voice's own provider or has no clip.
    if (!seg->fallbackProvider.empty()) out.FallbacksUsed[ev.elementId] = seg->fallbackProvider;
    return {};
}

const StoryElement* findElement(const BatchInput& in, const BatchEvent& ev, std::string_view type) {
    // Without story elements every lookup gives null, and the batch then counts each event as
    // skipped. The pointer returned otherwise points into the caller's map, so that map must stay
    // unchanged while it is in use.
    if (!in.elements) return nullptr;
    auto it = in.elements->find(ev.elementId);
    if (it == in.elements->end()) return nullptr;
    const StoryElement& el = it->second;
    // The dialogue batch reads what characters say or sing, the narrator's
    // batch everything else that is read aloud; the plan has already left out
    // what is switched off.
    const bool fits = type == "dialogue" ? (el.type == "dialogue" || el.type == "lyrics")
                                         : voiceOf(el.type, ReadOptions{}) == Voice::Narrator;
    if (!fits || blank(el.text)) return nullptr;
    return &el;
}

}  // namespace

core::Result<std::vector<BatchEvent>> parseCompositionDialogueEvents(std::string_view compJSON) {
    return eventsOfType(compJSON, "dialogue");
}

core::Result<std::vector<BatchEvent>> parseCompositionActionEvents(std::string_view compJSON) {
    return eventsOfType(compJSON, "action");
}

core::Result<std::vector<BatchEvent>> parseSceneDialogueEvents(std::string_view compJSON, const std::string& sceneID) {
    auto all = parseCompositionDialogueEvents(compJSON);
    if (!all) return all;
    std::vector<BatchEvent> out;
    for (auto& e : *all)
        if (e.sceneId == sceneID) out.push_back(std::move(e));
    // A scene without dialogue is an error here, whereas the parsers for the whole composition
    // return an empty list when nothing matches.
    if (out.empty()) return core::fail("no dialogue events found for scene " + core::quote(sceneID));
    return out;
}

core::Result<StoryElements> loadStoryElements(const std::string& projectPath) {
    auto text = core::readFile(project::Paths(projectPath).storyJSON());
    if (!text) return core::fail(core::Error::wrap("read story", text.error()));
    auto graph = story::ParseStoryJSON(*text);
    if (!graph) {
        // The story reader names the file itself; keep only the cause.
        std::string_view why = graph.error().message();
        // The prefix is cut so that the message does not name the failure twice: "failed to parse
        // story.json: bad token" becomes "parse story: bad token".
        constexpr std::string_view kPrefix = "failed to parse story.json: ";
        if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
        return core::fail("parse story: " + std::string(why));
    }
    StoryElements out;
    // Headings and elements share one map, and insert_or_assign lets the later entry win when an
    // id occurs twice.
    for (const auto& scene : graph->story.scenes) {
        // The scene's heading, as the narrator reads it (keyed by the scene id).
        if (!scene.id.empty() && !scene.slugline.empty()) out.insert_or_assign(scene.id, headingElement(scene.id, scene.slugline));
        for (const auto& e : scene.elements)
            out.insert_or_assign(e.id, StoryElement{e.id, e.type, e.characterId, e.text, scene.id});
    }
    return out;
}

std::map<std::string, std::string> parseCastingMap(std::string_view raw) {
    std::map<std::string, std::string> out;
    if (blank(raw)) return out;
    core::json::Parser parser;
    auto root = parser.parse(raw);
    // Text that does not parse, or whose root is not an object, gives an empty map and no error.
    if (!root || !root->is_object()) return out;
    try {
        core::json::readStringMap(*root, "casting_map", out);
    } catch (const core::json::DecodeError&) {
        // Reading may have stored some pairs before it met a bad value; clearing them makes the
        // result all or nothing.
        out.clear();
    }
    return out;
}

std::map<std::string, std::string> resolveCastingMap(const plexa::BlackboardReader& r, const std::string& projectPath) {
    std::string raw = bbString(r, keys::kCastingMap);
    // The project's casting is used only when the blackboard value is blank. A value that is
    // present but malformed gives an empty map, not the project's.
    if (blank(raw)) return loadFullCastingMap(projectPath);
    return parseCastingMap(raw);
}

core::Result<std::vector<BatchEvent>> resolveDialogueEvents(const plexa::BlackboardReader& r,
                                                            const std::string& projectPath) {
    // Events handed over for a scene take precedence and are returned as they are, without the
    // reading plan or its options. Otherwise the composition comes from the blackboard, or from
    // the project when that value is blank.
    if (std::string scene = bbString(r, keys::kSceneEventsJson); !blank(scene)) {
        auto events = parseEventList(scene);
        if (!events) return core::fail("invalid scene_events_json");
        return events;
    }
    std::string comp = bbString(r, keys::kCompositionData);
    if (blank(comp)) {
        auto text = loadComposition(projectPath);
        if (!text) return core::fail(text.error());
        comp = std::move(*text);
    }
    const ReadOptions opts = readOptionsFrom(r);
    auto plan = readingPlan(comp, opts);
    if (!plan) return core::fail(plan.error());
    return eventsFor(*plan, Voice::Character, opts);
}

core::Result<speech::SegmentConfig> resolveBatchAdapter(const std::shared_ptr<core::Context>& ctx,
                                                        const NodeEnv& env, AdapterCache& cache,
                                                        const std::string& profileID) {
    // A profile is resolved once per cache, so a character with twenty lines costs one lookup of
    // the profile and one adapter. Failures are not stored.
    if (auto it = cache.find(profileID); it != cache.end()) return it->second;
    auto profile = speech::resolveVoiceProfileConfig(ctx, profileID, env.toolsPath);
    if (!profile) return core::fail(profile.error());
    auto adapter = env.factory()(profile->Provider, profile->Endpoint, profile->APIKey);
    if (!adapter) return core::fail(adapter.error());
    speech::SegmentConfig cfg{std::move(*adapter), profile->ProviderVoiceID, profile->SourceKey, profile->Provider};
    cache.emplace(profileID, cfg);
    return cfg;
}

std::pair<std::string, std::string> normalizeToMP3(const std::shared_ptr<core::Context>& ctx, std::string audio,
                                                   const std::string& resultFormat, const std::string& elementID,
                                                   const NodeEnv& env) {
    // Audio that already looks like MP3 is passed on without conversion.
    if (speech::looksLikeMP3(audio)) return {std::move(audio), "mp3"};
    auto converted = speech::convertToMP3(ctx, audio);
    if (converted) return {std::move(*converted), "mp3"};
    if (converted.error().is(speech::kNotAudio)) {
        env.logLine("warn", "tts: reply is not audio, skipping segment",
                    {{"element_id", elementID}, {"error", converted.error().message()}});
        // The empty pair is the signal voiceEvent reads as a failed segment; no other path through
        // here turns audio with content into an empty result by intent.
        return {};
    }
    env.logLine("warn", "mp3 conversion failed, keeping original format",
                {{"element_id", elementID}, {"error", converted.error().message()}});
    // When conversion fails for another reason the clip is kept in its own format, labelled "wav"
    // if the reply named none.
    return {std::move(audio), resultFormat.empty() ? std::string("wav") : resultFormat};
}

namespace {

// The voice of one element: its adapter, nullopt when the element is not
// voiced (counted as skipped), or the error that stops the batch.
using VoiceOutcome = BatchOutcome<std::optional<speech::SegmentConfig>>;
using VoiceOf = std::function<VoiceOutcome(const BatchEvent&, const StoryElement&)>;

// The body of the dialogue and action batches: every event of `kind`
// ("dialogue" or "action") whose element exists and has text is voiced on the
// voice `voiceOf` gives it. Nothing generated while some segment failed is
// AllSegmentsFailedError of `kind`; nothing generated and nothing failed is
// left to the caller.
BatchOutcome<BatchResult> generateBatch(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env,
                                        const BatchInput& in, const std::string& kind, const VoiceOf& voiceOf) {
    BatchResult out;
    std::size_t index = 0;
    for (const auto& ev : in.events) {
        ++index;
        const StoryElement* el = findElement(in, ev, kind);
        std::optional<speech::SegmentConfig> cfg;
        if (el) {
            auto voice = voiceOf(ev, *el);
            // The outcome has two levels: an error ends the batch here, while a value holding
            // nullopt leaves cfg empty and the event is skipped below.
            if (!voice) return std::unexpected(std::move(voice.error()));
            cfg = std::move(*voice);
        }
        if (!cfg) {
            ++out.Skipped;
            report(in, index, ev, "skipped");
            continue;
        }
        if (auto ok = voiceEvent(ctx, env, in, kind, ev, *el, *cfg, out); !ok)
            return std::unexpected(BatchError{ok.error(), std::nullopt});
        report(in, index, ev, statusOf(out, ev));
    }
    // One clip is enough for success; the failed ids then travel in the result. Only when there is
    // no clip at all do they become the error, which carries both the message and the typed
    // detail.
    if (out.Generated == 0 && !out.FailedSegments.empty()) {
        speech::AllSegmentsFailedError all{kind, out.FailedSegments};
        return std::unexpected(BatchError{all.error(), all});
    }
    return out;
}

}  // namespace

BatchOutcome<BatchResult> generateDialogueBatch(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env,
                                                const BatchInput& in,
                                                const std::map<std::string, std::string>& castingMap) {
    // The cache lives for this one batch, so characters cast to the same profile share its entry
    // and a later batch resolves it afresh.
    AdapterCache cache;
    // Each character speaks in the voice cast for it; an uncast character's lines are skipped.
    const VoiceOf castVoice = [&](const BatchEvent& ev, const StoryElement& el) -> VoiceOutcome {
        auto cast = castingMap.find(el.characterId);
        if (cast == castingMap.end() || cast->second.empty()) return std::nullopt;
        auto cfg = resolveBatchAdapter(ctx, env, cache, cast->second);
        if (!cfg) {
            const std::string what = "resolve casting for " + el.characterId + " (" + ev.elementId + ")";
            return std::unexpected(BatchError{core::Error::wrap(what, cfg.error()), std::nullopt});
        }
        return std::move(*cfg);
    };
    auto out = generateBatch(ctx, env, in, "dialogue", castVoice);
    // Failed segments with no clip have already become an error in generateBatch, so this catches
    // the rest: no events, no matching elements, nobody cast, or only empty replies.
    if (out && out->Generated == 0)
        return std::unexpected(
            BatchError{core::Error("no dialogue audio generated; check casting and composition alignment"), std::nullopt});
    return out;
}

BatchOutcome<BatchResult> generateActionBatch(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env,
                                              const BatchInput& in, const std::string& narratorProfileID) {
    if (narratorProfileID.empty())
        return std::unexpected(BatchError{core::Error("narrator voice profile not configured"), std::nullopt});
    AdapterCache cache;
    // The narrator is resolved before the loop, so a bad profile fails the batch even when there
    // are no events. Unlike dialogue, a run that generates nothing and has no failed segment is
    // returned as a success with Generated 0.
    auto narrator = resolveBatchAdapter(ctx, env, cache, narratorProfileID);
    if (!narrator)
        return std::unexpected(BatchError{core::Error::wrap("resolve narrator voice", narrator.error()), std::nullopt});
    // Every action line is read by the narrator.
    return generateBatch(ctx, env, in, "action",
                         [&](const BatchEvent&, const StoryElement&) -> VoiceOutcome { return *narrator; });
}

core::Result<std::string> readNarratorFromInfo(const std::string& projectPath) {
    auto text = core::readFile(project::Paths(projectPath).infoJSON(), core::kSettingsFileLimit);
    if (!text) return core::fail(core::Error::wrap("read info.json", text.error()));
    InfoFile info;
    if (auto st = decodeDocument(*text, "", kInfoFields, info); !st)
        return core::fail(core::Error::wrap("parse info.json", st.error()));
    // An empty id is returned as it is, not as an error; generateActionBatch is where an empty
    // profile id is refused.
    return std::move(info.narratorVoiceProfileId);
}

}  // namespace media
