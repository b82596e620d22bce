// Reading the feedback index for the `signals` command, and its filters
// (shared with anything else that lists signals the same way).
#pragma once

#include <string>
#include <utility>

#include "cli/context.h"
#include "feedback/index.h"

namespace cli {

// Loads the project (`projectFlag`, else ctx.project, else discovered) and its
// feedback index: the stored file, or one folded from the log when there is
// none. Returns the exit code 0, or 2 (project) / 3 (index) after the message.
Exit<feedback::FeedbackState> loadSignalIndex(Context& ctx, const std::string& projectFlag);

// Every non-empty filter must hold: state, severity and domain exactly, scope by matchesScope.
bool matchesSignalFilter(const std::string& state, const std::string& severity, const std::string& domain,
                         const std::string& scope, const feedback::SignalEntry& e);

// "kind:target": the entry's kind is `kind` and one of its targets is `target`;
// a filter without ":" matches when one of the targets equals it, whatever the kind.
bool matchesScope(const std::string& scopeFilter, const feedback::SignalEntry& e);

}  // namespace cli
