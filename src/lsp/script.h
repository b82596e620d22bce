// One version of an open screenplay, analysed in memory: its story records,
// where each scene, cue and section sits in the editor's text, and the
// findings of the deterministic rules with the range each one points at.
//
// Nothing here touches the disk. A text that is not a screenplay (binary
// bytes, no scene heading yet) still gives a Script: with `problem` set, an
// empty story and no findings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lsp/text.h"
#include "signals/records.h"
#include "story/model.h"
#include "story/source_map.h"

namespace lsp {

struct SceneSpot {
    std::string id;
    std::size_t index = 0;  // into graph.story.scenes
    int line = 0;           // the heading's line (zero-based)
    int lastLine = 0;       // the last line that belongs to the scene
    Range heading;          // the heading's text
};

struct CueSpot {
    std::string characterId;
    int line = 0;
    Range range;  // the cue's text
};

struct SectionSpot {
    int depth = 0;
    std::string text;
    int line = 0;
    Range range;
};

struct Finding {
    signals::Signal signal;
    std::string stateHash;  // what the signals log knows the finding by
    Range range;
};

struct Script {
    Script() = default;
    Script(const Script&) = delete;  // `targets` points into the script itself
    Script& operator=(const Script&) = delete;

    std::shared_ptr<const Text> text;
    int version = 0;
    // Why the text gave no story: "input is binary, not a screenplay ...",
    // "no scene heading found ...". Empty when it parsed.
    std::string problem;
    bool binary = false;  // the text is not a screenplay at all (as opposed to one without a heading yet)
    story::StoryGraph graph;            // scenes without their elements and text (let go after the analysis)
    story::SourceMap source;            // where the parser found everything (bytes, one-based), elements let go
    std::vector<SceneSpot> scenes;      // in script order
    std::vector<CueSpot> cues;          // in script order
    std::vector<SectionSpot> sections;  // in script order
    std::vector<Finding> findings;      // in the rules' order
    // The source range of each scene (heading), character (first cue) and
    // location (first heading), by id; views into `source` and the story.
    std::unordered_map<std::string_view, story::Range> targets;

    const story::Scene* scene(std::string_view id) const;
    const story::Character* character(std::string_view id) const;
    // Where a finding's target is: a scene's heading, a character's first
    // cue, the first heading of a location, an element.
    std::optional<Range> rangeOf(std::string_view id) const;
    // A range of the source map in the editor's terms.
    Range editorRange(const story::Range& r) const;
    // The scene whose heading, or the cue, on line `line`.
    const SceneSpot* headingAt(int line) const;
    const CueSpot* cueAt(int line) const;
    // The scene that line `line` belongs to.
    const SceneSpot* sceneOf(int line) const;
};

// The story a project holds for the script, as last parsed into it: the next
// parse into the project carries its ids over and applies its cue aliases,
// and so does the analysis in memory, so both name the same scenes alike.
struct PriorStory {
    story::StoryGraph graph;
    story::SourceMap source;
    std::map<std::string, std::string> aliases;  // cue -> the name of the character it speaks as
};

struct ScriptOptions {
    std::string fallbackTitle;  // the story title when the title page has none
    std::shared_ptr<const PriorStory> prior;  // none: ids as a first parse gives them
};

// Parses and analyses `text`.
std::shared_ptr<const Script> AnalyseScript(std::shared_ptr<const Text> text, int version,
                                            const ScriptOptions& opts = {});

}  // namespace lsp
