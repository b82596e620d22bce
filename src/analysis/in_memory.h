// The findings of a story held in memory: the deterministic rules over the
// whole story, with nothing read from or written to a project. An editor's
// buffer or a script given to `zarno-oru check` is analysed this way.
//
// Identifiers: each finding gets an id derived from its state hash (the hash
// the signals log deduplicates by), so the same finding has the same id on
// every call and across processes. That id is "f-" and 24 hexadecimal digits,
// never a ULID, so it cannot be mistaken for a logged signal. adoptLoggedIds
// replaces it with the id the signals log holds for the same finding, which is
// the id the analyze command's records use and the lifecycle commands accept.
//
// Threading: no shared state; safe to call from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "feedback/current.h"
#include "rule/engine.h"
#include "signals/records.h"
#include "story/model.h"

namespace analysis {

// Every finding of the enabled rule groups over the whole story, in the rules'
// order (the order the analyze command reports them).
[[nodiscard]] std::vector<signals::Signal> analyzeInMemory(const story::StoryGraph& graph,
                                                           const rule::RulesetConfig& config = {});

// The id analyzeInMemory gives a finding with this content.
std::string stableFindingId(const signals::Signal& s);

// For each finding whose state hash a "detected" record of the log at
// `signalsPath` has, the id of the first such record replaces the finding's
// id. Reads the log once; a missing log changes nothing. Returns, per finding
// in order, whether its id now comes from the log.
[[nodiscard]] core::Result<std::vector<bool>> adoptLoggedIds(const std::string& signalsPath,
                                                             std::vector<signals::Signal>& findings);

// What an in-memory analysis says about the logged findings: `graph` as the
// story and `found` (analyzeInMemory's findings with `config`) as the latest
// whole-story analysis, made now. Pass it to feedback::NoLongerDetected to
// show logged findings about an edited buffer apart.
feedback::Present presentInMemory(const story::StoryGraph& graph, const std::vector<signals::Signal>& found,
                                  const rule::RulesetConfig& config = {});

}  // namespace analysis
