// What the latest analysis of the whole story found (.zarno/latest-findings.json).
//
// The signals log keeps one "detected" record per finding for ever: a finding
// the rules stop producing (the writer fixed the scene, renamed a heading) stays
// in the log. This record says which findings the latest whole-story analysis
// still produced, by their state hash, so readers can tell a current finding
// from one that is no longer detected (feedback/current.h decides that).
//
// Writers: an analysis of the whole story replaces the record; an analysis of a
// part of it (a few scenes) only adds the hashes it produced, since it says
// nothing about the rest. Both are whole-file replaces (temporary + rename).
// Two writers racing (the command line and a daemon) can lose one addition;
// the cost is a finding shown as no longer detected until the next whole-story
// analysis, never a lost log record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"
#include "signals/records.h"

namespace signals {

inline constexpr std::string_view kLatestFindingsFile = "latest-findings.json";

struct LatestFindings {
    core::Time analyzedAt;             // when the whole-story analysis wrote its findings (UTC)
    std::string runId;                 // its run record, when it has one
    std::vector<std::string> domains;  // the domains its rule groups write, sorted
    std::vector<std::string> hashes;   // state hashes of what it produced, sorted, unique

    bool produced(std::string_view stateHash) const;
    bool covers(std::string_view domain) const;
};

// The state hash of each signal (SignalGenerator::ComputeSignalStateHash),
// sorted and without repeats.
std::vector<std::string> stateHashesOf(const std::vector<Signal>& found);

// The record in `zarnoDir`; nullopt when there is none. A record that does not
// decode is an error ("failed to read latest findings: <cause>").
[[nodiscard]] core::Result<std::optional<LatestFindings>> ReadLatestFindings(const std::string& zarnoDir);

// Replaces the record after a whole-story analysis that produced `found` with
// rule groups writing `domains`.
[[nodiscard]] core::Status RecordWholeStoryFindings(const std::string& zarnoDir, const std::vector<Signal>& found,
                                                    std::vector<std::string> domains, std::string runId);

// Adds what an analysis of part of the story produced. Without a record there
// is nothing to add to (no whole-story analysis to amend) and nothing is written.
[[nodiscard]] core::Status AddPartialFindings(const std::string& zarnoDir, const std::vector<Signal>& found);

}  // namespace signals
