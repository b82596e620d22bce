// Filling a ReportData from the feedback index and the story's outline.
#pragma once

#include <string>
#include <vector>

#include "feedback/current.h"
#include "feedback/index.h"
#include "report/outline.h"
#include "report/report.h"

namespace report {

// The report of `index` with its entries in the order given (the Markdown
// report's first-seen order) and the story's scenes (null when the story could
// not be read: scenes then follow the order in which signals name them).
// A signal is listed under the first scene of its scope in story order; signals
// whose scope is not a scene are "not tied to a scene".
// With `present`, the signals no longer detected (feedback/current.h) go to
// `noLongerDetected` and the statistics count only the others.
ReportData fromIndex(const feedback::FeedbackState& index, const std::vector<const feedback::SignalEntry*>& entries,
                     const StoryOutline* story, std::string projectName, const feedback::Present* present = nullptr);

// The writer's statistics of the story at `storyPath` for the report's charts
// (not present when the story cannot be read).
WriterStats writerStatsOf(const std::string& storyPath);

}  // namespace report
