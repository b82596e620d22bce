// Reading the feedback index for the `signals` command, and its filters
// (shared with anything else that lists signals the same way).
#pragma once

#include <string>
#include <utility>

#include "cli/context.h"
#include "feedback/current.h"
#include "feedback/filter.h"
#include "feedback/index.h"

namespace cli {

// Loads the project (`projectFlag`, else ctx.project, else discovered) and its
// feedback index: the stored file, or one folded from the log when there is
// none. Returns the exit code 0, or 2 (project) / 3 (index) after the message.
// With `present`, also reads what tells current findings from those no longer
// detected (feedback/current.h).
Exit<feedback::FeedbackState> loadSignalIndex(Invocation& ctx, const std::string& projectFlag,
                                              feedback::Present* present = nullptr);

// The signal filters (shared with the daemon's listing).
using feedback::matchesScope;
using feedback::matchesSignalFilter;

}  // namespace cli
