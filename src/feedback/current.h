// Whether a signal is still a current finding, or no longer detected.
//
// The signals log is append-only: a finding stays "detected" in it after the
// writer fixed what it was about. Readers that present findings (the reports,
// `signals list`, `zarno-oru check`, the editor server) ask NoLongerDetected
// and show such a signal apart, until the writer resolves or archives it. The
// log and the feedback index are never rewritten for it.
//
// A signal in any state other than resolved or archived is no longer detected
// when either holds:
//  1. a target of its scope is not in the story any more: a "scene",
//     "character" or "location" scope naming an id the story lacks (other
//     kinds are not checked);
//  2. the latest whole-story analysis (signals/latest.h) ran rule groups that
//     write the signal's domain and did not produce it, and the signal was
//     first seen no later than that analysis (a finding logged after it, by a
//     partial analysis or another program, was not judged by it). Findings of
//     other engines (a non-empty provenance) are not the rules' to judge.
// Without a story, or without a whole-story analysis, that test is skipped.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "feedback/index.h"
#include "signals/latest.h"
#include "story/model.h"

namespace feedback {

// The ids a story holds now, by kind.
struct StoryIds {
    std::unordered_set<std::string> scenes, characters, locations;
    static StoryIds of(const story::StoryGraph& g);
};

// What the story and the analyses say now; either part may be unknown.
struct Present {
    std::optional<StoryIds> story;
    std::optional<signals::LatestFindings> latest;
};

// Why a signal is no longer detected.
struct Gone {
    enum class Why { TargetMissing, NotProduced };
    Why why = Why::TargetMissing;
    std::string target;  // the missing target (TargetMissing)
    // "scene scene-1 is no longer in the story" / "not found by the analysis of <time>"
    std::string reason() const;
    core::Time analyzedAt;  // of the analysis that did not produce it (NotProduced)
};

// nullopt: the signal is current (or closed: resolved, archived).
std::optional<Gone> NoLongerDetected(const SignalEntry& e, const Present& present);

// The entries of a listing, split into the current ones and those no longer
// detected, each part in the order given.
struct Split {
    std::vector<const SignalEntry*> current;
    std::vector<std::pair<const SignalEntry*, Gone>> gone;
};
Split SplitByCurrency(const std::vector<const SignalEntry*>& entries, const Present& present);

// Counts by state, severity and domain over `entries` (as the index's statistics count them).
Statistics StatisticsOf(const std::vector<const SignalEntry*>& entries);

// The present of a project: its story (unknown when it cannot be read) and
// its latest whole-story findings (unknown when none were recorded or the
// record cannot be read). Never fails: what cannot be read is not judged by.
Present LoadPresent(const std::string& storyJSONPath, const std::string& zarnoDir);

}  // namespace feedback
