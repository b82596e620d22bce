// What the editor shows of an analysed script: diagnostics, the outline,
// hovers and completions, each as the protocol's JSON value. Pure functions
// of a Script (and, for findings, of what the signals log says of them).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "lsp/script.h"
#include "lsp/text.h"

namespace lsp {

inline constexpr std::string_view kSource = "zarno";

// What the log says of a finding (by its state hash): its signal id and
// state; null when the log has no record of it (not saved yet, or no project).
struct LoggedState {
    std::string signalId;
    std::string state;
    std::string note;
};
using StateOf = std::function<const LoggedState*(std::string_view stateHash)>;

// Whether a finding in `state` is still shown (resolved, ignored and archived
// ones are not).
bool IsOpen(std::string_view state);

// The diagnostics of `s`: one per open finding, on the range of its target,
// severity high/medium/low as Error/Warning/Information (acknowledged and
// deferred ones as hints, their state in the message), code the rule's domain,
// source "zarno", data {signalId, stateHash, state, targets}: the ids of the
// scenes, characters or locations the finding is about, the signal id the log
// knows the finding by, or the finding's own stable id ("f-...") while it is
// not in the log. A text that is not a
// screenplay gives one diagnostic saying so.
core::Value Diagnostics(const Script& s, const StateOf& stateOf);

// The outline: sections holding their subsections and scenes.
core::Value DocumentSymbols(const Script& s);

// The hover at `p` (a scene heading or a cue): the scene's or character's
// figures and its open findings; null elsewhere.
core::Value Hover(const Script& s, Position p, const StateOf& stateOf);

// Completions at `p` of `current` (the text as the editor holds it now):
// character names at a cue, locations and times of day in a scene heading,
// taken from `names` (the latest script that parsed).
core::Value Completion(const Text& current, Position p, const Script& names);

}  // namespace lsp
