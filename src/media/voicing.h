// Voicing a whole reading plan in reading order: every line a character reads
// in the voice cast for it, everything the narrator reads in the narrator's
// voice, one line after another, each with the same single fallback attempt
// as the audio batches. Used by the read command, which shows each line's
// progress and can stop between lines.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/value.h"
#include "media/batch.h"
#include "media/reading.h"

namespace media {

struct VoicePlanInput {
    std::vector<CompositionEvent> plan;          // readingPlan() of the composition
    const StoryElements* elements = nullptr;
    std::map<std::string, std::string> casting;  // character id -> voice profile id
    std::string narratorProfile;                 // empty: the narrator's lines stay silent
    ReadOptions opts;
    std::string language = "en";
    const speech::FallbackResolver* resolver = nullptr;  // null: no fallback
    const speech::ProbeMap* probes = nullptr;
    // After each line that has a voice: lines done, lines to voice, the event
    // and "completed", "failed" or "skipped".
    std::function<void(std::size_t done, std::size_t total, const CompositionEvent& ev, std::string_view status)> progress;
};

struct VoicedPlan {
    core::Map dialogue;   // element id -> clip, read by characters
    core::Map narration;  // element id -> clip, read by the narrator
    std::vector<std::string> failed;                   // lines whose voicing failed
    std::map<std::string, std::string> fallbacks;      // element id -> substitute provider
    std::size_t total = 0;    // lines with a voice
    std::size_t voiced = 0;   // of those, lines done (voiced or failed)
    std::size_t reached = 0;  // events of the plan read to the end
    bool cancelled = false;   // the context ended part way
};

// The lines of `in.plan` that have a voice and an element with text.
std::size_t countVoicedLines(const VoicePlanInput& in);

// Voices the plan. A context that ends stops between (or during) lines and
// gives what was done with `cancelled` set. Errors: a voice profile that does
// not resolve ("resolve voice %s for %s: %w").
core::Result<VoicedPlan> voicePlan(const std::shared_ptr<core::Context>& ctx, const NodeEnv& env,
                                   const VoicePlanInput& in);

}  // namespace media
