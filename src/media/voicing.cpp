/*
 * Walks the plan once, in order, and takes each readable line through four steps: pick a profile,
 * resolve it to an adapter, generate speech, convert the clip to MP3. The count and the walk
 * choose lines by the same test, so a run that reaches the end has voiced equal to total. A line
 * that fails or is skipped does not stop the walk, while an error from resolving or generating
 * ends it and a finished context returns what is there so far.
 */
#include "media/voicing.h"

#include "core/flags.h"
#include "speech/segment.h"

namespace media {

namespace {

// The element an event reads, when `voice` reads that kind of element and it
// has text.
const StoryElement* readableElement(const VoicePlanInput& in, const CompositionEvent& ev, Voice voice) {
    // Without elements no line is readable: the total is 0 and the walk passes over every event.
    if (!in.elements) return nullptr;
    auto it = in.elements->find(ev.elementId);
    if (it == in.elements->end()) return nullptr;
    const StoryElement& el = it->second;
    // The event carries a type of its own, so the element's type is checked too; when the two call
    // for different voices the line is left out.
    if (voiceOf(el.type, in.opts) != voice || core::trimSpace(el.text).empty()) return nullptr;
    return &el;
}

}  // namespace

std::size_t countVoicedLines(const VoicePlanInput& in) {
    std::size_t n = 0;
    for (const auto& ev : in.plan) {
        const Voice voice = voiceOf(ev.elementType, in.opts);
        // None is ruled out first, since readableElement would accept an element whose own voice
        // is also None.
        if (voice != Voice::None && readableElement(in, ev, voice)) ++n;
    }
    return n;
}

core::Result<VoicedPlan> voicePlan(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env,
                                   const VoicePlanInput& in) {
    VoicedPlan out;
    out.total = countVoicedLines(in);
    AdapterCache cache;
    static const speech::ProbeMap noProbes;
    const speech::SegmentLog log = [&env](std::string_view level, std::string_view msg,
                                          const std::vector<std::pair<std::string, std::string>>& attrs) {
        env.logLine(level, msg, attrs);
    };
    for (std::size_t i = 0; i < in.plan.size(); ++i) {
        if (ctx && ctx->done()) {
            out.cancelled = true;
            return out;
        }
        const CompositionEvent& ev = in.plan[i];
        const Voice voice = voiceOf(ev.elementType, in.opts);
        const StoryElement* el = voice == Voice::None ? nullptr : readableElement(in, ev, voice);
        if (!el) {
            out.reached = i + 1;
            continue;
        }
        // Closes a line on every path that goes on to the next. For three events with no text in
        // the second, the calls give voiced 1 and reached 1, then voiced 2 and reached 3, against
        // a total of 2.
        auto done = [&](std::string_view status) {
            ++out.voiced;
            out.reached = i + 1;
            if (in.progress) in.progress(out.voiced, out.total, ev, status);
        };
        std::string profile;
        if (voice == Voice::Narrator) {
            profile = in.narratorProfile;
        } else if (auto cast = in.casting.find(el->characterId); cast != in.casting.end()) {
            profile = cast->second;
        }
        if (profile.empty()) {
            done("skipped");
            continue;
        }
        auto cfg = resolveBatchAdapter(ctx, env, cache, profile);
        // An ended context can surface as a resolve error, so it is checked first; the error
        // return gives up the clips made so far.
        if (!cfg) {
            if (ctx && ctx->done()) {
                out.cancelled = true;
                return out;
            }
            const std::string who = voice == Voice::Narrator ? std::string("the narrator") : el->characterId;
            return core::fail(core::Error::wrap("resolve voice " + profile + " for " + who, cfg.error()));
        }
        speech::TTSRequest req;
        req.Text = voice == Voice::Narrator ? spokenNarration(el->type, el->text) : std::string(core::trimSpace(el->text));
        req.ProfileID = cfg->voiceID;
        req.Language = in.language;
        req.SourceKey = cfg->sourceKey;
        const std::string kind = voice == Voice::Narrator ? "action" : "dialogue";
        auto seg = speech::GenerateWithFallback(ctx, in.resolver, in.probes ? *in.probes : noProbes, ev.elementId, kind,
                                                *cfg, std::move(req), log);
        // A clip that arrives as the context ends is dropped, and its line counts as neither
        // voiced nor reached.
        if (!seg || (ctx && ctx->done())) {
            if (ctx && ctx->done()) {
                out.cancelled = true;
                return out;
            }
            return core::fail(seg.error());
        }
        if (seg->skip || !seg->result) {
            out.failed.push_back(ev.elementId);
            done("failed");
            continue;
        }
        // No audio without an error is a skip, so the id stays out of the failed list.
        if (seg->result->Audio.empty()) {
            done("skipped");
            continue;
        }
        auto [audio, format] = normalizeToMP3(ctx, std::move(seg->result->Audio), seg->result->Format, ev.elementId, env);
        if (audio.empty()) {
            out.failed.push_back(ev.elementId);
            done("failed");
            continue;
        }
        (voice == Voice::Narrator ? out.narration : out.dialogue)[ev.elementId] = core::Value::Bytes(std::move(audio));
        if (!seg->fallbackProvider.empty()) out.fallbacks[ev.elementId] = seg->fallbackProvider;
        done("completed");
    }
    return out;
}

}  // namespace media
