/*
 * Tests one index entry against the listing filters by plain string comparison, splitting the
 * scope text at its colon.
 */
#include "feedback/filter.h"

#include <string_view>

namespace feedback {

bool matchesScope(const std::string& scopeFilter, const SignalEntry& e) {
    // Only the first colon splits: "scene:a:b" asks for kind "scene" and target "a:b", while ":s1"
    // asks for an empty kind, not for whatever kind.
    const auto colon = scopeFilter.find(':');
    const std::string_view target =
        colon == std::string::npos ? std::string_view(scopeFilter) : std::string_view(scopeFilter).substr(colon + 1);
    if (colon != std::string::npos && e.scope.kind != std::string_view(scopeFilter).substr(0, colon)) return false;
    for (const auto& t : e.scope.targets)
        if (t == target) return true;
    return false;
}

bool matchesSignalFilter(const std::string& state, const std::string& severity, const std::string& domain,
                         const std::string& scope, const SignalEntry& e) {
    if (!state.empty() && e.state != state) return false;
    if (!severity.empty() && e.severity != severity) return false;
    if (!domain.empty() && e.domain != domain) return false;
    if (!scope.empty() && !matchesScope(scope, e)) return false;
    return true;
}

}  // namespace feedback
