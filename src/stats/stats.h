// Writer statistics of a story, counted from its screenplay layout.
//
// The layout is the standard one: Courier 12 (ten characters an inch, six
// lines an inch), 55 lines a page, scene headings and action 60 characters
// wide, character cues on their own line, parentheticals 25 and dialogue and
// lyrics 35 characters wide, transitions and centered text on their own lines;
// one blank line between elements (none inside a speech). Text is wrapped at
// word boundaries and the lines are counted one by one; a page never ends on a
// scene heading, and a speech broken by a page costs two lines ("(MORE)" and
// the cue again). A page is about a minute of screen time.
//
// From that: the page count and running time; pages and speaking time per
// character; dialogue and action lines per scene; scene lengths in story order
// with their time of day; interior/exterior shares; locations by scenes and
// pages; and which speaking characters share scenes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json_write.h"

namespace story {
struct Story;
}

namespace stats {

inline constexpr int kLinesPerPage = 55;
inline constexpr int kActionWidth = 60;
inline constexpr int kDialogueWidth = 35;
inline constexpr int kParentheticalWidth = 25;
inline constexpr int kWordsPerMinute = 150;  // speaking pace of a table read

// Words wrapped into lines of at most `width` characters (UTF-8 characters;
// a longer word is broken). Each newline of the text starts a line; an empty
// line of text is one line.
int wrappedLines(std::string_view text, int width);

struct SceneStats {
    std::string id, heading, intExt, timeOfDay, dayNight;  // dayNight: "day", "night" or "other"
    std::int64_t index = 0;
    int lines = 0;           // printed lines (blank lines between elements included)
    int dialogueLines = 0;   // cues, parentheticals, dialogue and lyrics
    int actionLines = 0;     // action, transitions, centered text
    double pages = 0;
    double startPage = 1;    // where the scene begins (1 = top of page one)
};

struct CharacterStats {
    std::string id, name;
    int lines = 0;           // printed lines of their speeches
    double pages = 0;
    std::int64_t words = 0;  // words spoken or sung
    double speakingSeconds = 0;
    int speeches = 0;
    int scenes = 0;
};

struct LocationStats {
    std::string id, name;
    int scenes = 0;
    double pages = 0;
};

struct Pair {
    std::string a, b;        // character ids, a < b
    std::string aName, bName;
    int sharedScenes = 0;
};

struct Share {
    int scenes = 0;
    double pages = 0;
};

struct StoryStats {
    std::string title;
    int totalLines = 0;
    int pageCount = 0;        // pages printed
    double pages = 0;         // with the last page counted by its lines
    double runningMinutes = 0;
    std::vector<SceneStats> scenes;
    std::vector<CharacterStats> characters;  // most pages first
    std::vector<LocationStats> locations;    // most pages first
    std::vector<Pair> pairs;                 // most shared scenes first
    Share interior, exterior, both, other;   // INT, EXT, INT/EXT, anything else
    Share day, night, otherTime;
};

// `breakBefore`: the ids of the scenes and elements a forced page break
// ("===") comes right before; each starts a new page.
StoryStats Compute(const story::Story& s, const std::unordered_set<std::string>& breakBefore = {});

// The forced page breaks of a project's script as Compute takes them, from
// its source map (none when it has no map or no break).
std::unordered_set<std::string> forcedBreaksOf(const std::string& projectRoot);

void WriteJSON(core::JsonWriter& w, const StoryStats& st);
std::string Text(const StoryStats& st);

}  // namespace stats
