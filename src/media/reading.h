// What a table read reads aloud, and in whose voice.
//
// The reading plan is the composition's events in order with, when asked, a
// "heading" event opening each scene (its element id is the scene's id). The
// narrator reads action, scene headings (in spoken form: "INT. HARBOUR OFFICE
// - NIGHT" is read "Interior. Harbour office. Night."), transitions and
// centered text; dialogue and lyrics are read by their character. Each of
// headings, transitions, centered text and lyrics can be switched off: a
// switched-off heading is left out, the others keep their planned pause.
//
// The switches travel as run parameters (blackboard keys "no_headings",
// "no_transitions", "no_centered", "no_lyrics"; true leaves that part unread,
// absent means it is read).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/common.h"
#include "media/elements.h"
#include "plexa/blackboard.h"

namespace media {

struct ReadOptions {
    bool headings = true;
    bool transitions = true;
    bool centered = true;
    bool lyrics = true;
};

inline constexpr char kNoHeadingsKey[] = "no_headings";
inline constexpr char kNoTransitionsKey[] = "no_transitions";
inline constexpr char kNoCenteredKey[] = "no_centered";
inline constexpr char kNoLyricsKey[] = "no_lyrics";

// The switches of a run (a key that is absent or not a bool leaves it on).
ReadOptions readOptionsFrom(const plexa::BlackboardReader& r);

enum class Voice { None, Character, Narrator };

// Who reads an element of `type` under `opts`.
Voice voiceOf(std::string_view type, const ReadOptions& opts);

// The composition's events as read: a heading event before each scene's first
// event when headings are on and the scene has a heading among `elements`
// (none without them). Errors: "parse composition_data: %w".
core::Result<std::vector<CompositionEvent>> readingPlan(std::string_view compJSON, const ReadOptions& opts,
                                                        const StoryElements* elements = nullptr);

// The events of `plan` that `voice` reads.
std::vector<CompositionEvent> eventsFor(const std::vector<CompositionEvent>& plan, Voice voice, const ReadOptions& opts);

// "INT. HARBOUR OFFICE - NIGHT" -> "Interior. Harbour office. Night."
std::string spokenHeading(std::string_view slugline);

// The words the narrator says for an element: transitions and text in
// capitals as a sentence ("CUT TO:" -> "Cut to."), anything else as written.
std::string spokenNarration(std::string_view type, std::string_view text);

// The story element of a scene heading: id = the scene id, type "heading",
// text = the spoken heading.
StoryElement headingElement(const std::string& sceneId, std::string_view slugline);

// Whether composition.json was made from an earlier story: it records the
// story it was built from ("storySha256") and the story changed since, or,
// without that record, it is older than story/story.json. A project without a
// composition or a story has nothing stale.
core::Result<bool> compositionIsStale(const std::string& projectPath);

// Rebuilds composition.json with "<toolsPath> composition build <project>"
// when it is stale (or, with `buildWhenMissing`, absent). Returns whether it
// was built. Errors: "rebuild the reading plan (zarno-tools composition build
// %s): %w".
core::Result<bool> refreshComposition(const std::shared_ptr<core::Context>& ctx, const std::string& projectPath,
                                      const std::string& toolsPath, bool buildWhenMissing = false);

}  // namespace media
