// The filters that list signals: the `signals list` command and the daemon's
// "oru.getSignals" select entries of the feedback index the same way.
#pragma once

#include <string>

#include "feedback/index.h"

namespace feedback {

// "kind:target": the entry's kind is `kind` and one of its targets is `target`;
// a filter without ":" matches when one of the targets equals it, whatever the kind.
bool matchesScope(const std::string& scopeFilter, const SignalEntry& e);

// Every non-empty filter must hold: state, severity and domain exactly, scope by matchesScope.
bool matchesSignalFilter(const std::string& state, const std::string& severity, const std::string& domain,
                         const std::string& scope, const SignalEntry& e);

}  // namespace feedback
