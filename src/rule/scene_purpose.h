// Scene purpose classification, exposed for the rules and their tests.
#pragma once

#include <string_view>

namespace rule {

// From the dialogue and action element counts alone: "unclear" below three
// lines, else "action" / "character-development" when one side has more than
// 70 %, else "mixed" (or "unclear" when both sides are under 30 %).
std::string_view contentPurpose(long long dialogue, long long action);

// The content purpose reconciled with the title's keywords ("action",
// "exposition", "character-development", "mixed" or "unclear"). A title whose
// keywords point one way keeps the content purpose only when the two agree and
// otherwise becomes "mixed"; no keywords or a tie leave the content purpose.
std::string_view classifyScenePurpose(std::string_view displayTitle, long long dialogue, long long action);

}  // namespace rule
