// A parsed Fountain document -> the project's story records.
//
// Scenes: one per scene heading, in script order, with their index (from 1),
// slugline, type ("act" for the first scene after a top-level "#" section,
// otherwise "scene"), time of day (the part after the heading's last " - "),
// location, speaking characters, word and source-line counts, an estimated
// page span and screen time, the synopsis ("=") and section heading ("#")
// that belong to them, a title (the synopsis's first line, else the heading),
// and their elements in order (action, dialogue,
// parenthetical, lyrics, transition, centered). Anything before the first
// heading (a "FADE IN:", a cold open) opens the first scene.
//
// Identifiers are stable: the same script always gives the same ids, and an
// edit elsewhere in the script leaves them alone. Scenes are "scene-" and their
// "#12#" scene number when it has one, else a hash of the slugline and its
// occurrence; characters "char-" and locations "loc-" followed by their name
// in lower case ("char-maren-holt"); elements the scene id and a hash of their
// type, speaker, text and occurrence. Every id is one plain path component.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/json_write.h"
#include "fountain/document.h"
#include "story/model.h"
#include "story/source_map.h"

namespace fountain {

struct BuildOptions {
    // Share of all dialogue elements (0..1; values above 1 are read as a
    // percentage) at or above which a character counts as a main character.
    double mainThreshold = 0.1;
    // Merge a one-word cue ("MAREN") into the one longer name that holds it
    // as a whole word ("MAREN HOLT", "DETECTIVE MAREN VANCE"). Extensions
    // such as (V.O.) never split a character.
    bool consolidate = true;
    // Cues the writer declared to be another character: cue -> the name of
    // the character it belongs to (as written in that character's cues).
    std::map<std::string, std::string> aliases;
    // The story title when the title page has none (e.g. the file name).
    std::string fallbackTitle;
};

// A one-word cue that more than one longer name holds: it stays its own character.
struct CueTie {
    std::string cue;                 // "ANN"
    std::vector<std::string> names;  // "ANN SMITH", "ANN JONES"
};

struct BuildResult {
    story::StoryGraph graph;
    int segmentCount = 0;  // scene elements written
    std::vector<CueTie> ties;
    // Where everything came from; its script, copy and scriptSha256 are left
    // for the caller, who knows the files.
    story::SourceMap source;
};

// Errors: "no scene heading found (a screenplay needs at least one line such
// as \"INT. KITCHEN - NIGHT\")".
core::Result<BuildResult> BuildStory(const Document& doc, const BuildOptions& opts = {});

// Parses Fountain text and builds the story in one call.
core::Result<BuildResult> ParseScreenplay(std::string_view text, const BuildOptions& opts = {});

// The cue names of a whole script (extensions dropped), in order of first
// appearance: who the cast is must be known before the first scene is built.
class CastIndex {
public:
    // `name` must stay valid as long as the index is used.
    void addCue(std::string_view name);

private:
    friend class StoryBuilder;
    std::vector<std::string> order_;                                // canonical names
    std::unordered_map<std::string, std::string> firstSpelling_;  // canonical -> as first written
    std::unordered_set<std::string_view> seen_;                    // names as written
};
class StoryBuilder;

// What a written story holds, for the caller's report.
struct StorySummary {
    std::string id, title;
    std::int64_t sceneCount = 0, characterCount = 0, locationCount = 0, segmentCount = 0;
    std::vector<CueTie> ties;
};

// A screenplay read for writing its story without holding the story whole:
// its elements are kept in a compact form that points into the text they
// were read from (which must outlive the Screenplay), and write() builds
// each scene, writes it and lets it go before the next one.
class Screenplay {
public:
    // Errors: those of ParseDocument, then the "no scene heading found" of BuildStory.
    static core::Result<Screenplay> Read(std::string_view text);
    Screenplay(Screenplay&&) noexcept;
    ~Screenplay();

    // Writes the story graph document to `w`: the same bytes writeStoryGraph
    // writes for BuildStory's graph of the same script. The read elements are
    // let go as their scenes are written, so a Screenplay is written once.
    // With `source`, the source map of the same script is filled as BuildStory
    // fills BuildResult::source; with `onElementSource` too, the elements'
    // sources are handed to it one by one (their script order) and not kept.
    StorySummary write(core::JsonWriter& w, const BuildOptions& opts = {}, story::SourceMap* source = nullptr,
                       std::function<void(const story::ElementSource&)> onElementSource = {});

private:
    struct Impl;
    explicit Screenplay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "char-" style slug: lower-case ASCII letters and digits, other runs as "-".
std::string slugify(std::string_view s, std::size_t maxLen = 48);

}  // namespace fountain
