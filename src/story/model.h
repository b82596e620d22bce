// The story records of a project's story/story.json and their JSON forms.
//
// Reading (ParseStoryJSON): member keys match exactly first, then without regard
// to case; unknown keys are ignored; a value of the wrong type fails with a text
// naming the field. A document whose "story" holds no scenes, characters or
// locations is read a second time as a bare story (its keys at the top level).
//
// Writing (writeStoryGraph and friends): members in the declared order below,
// the keys marked "omitted when empty/zero" left out as such, absent lists as
// null, maps with sorted keys. The same form feeds the story state hash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_write.h"

namespace story {

struct SceneElement {
    std::string id;           // id
    std::string type;         // type: "dialogue", "action", others carried unchanged
    std::string text;         // text
    std::string characterId;  // characterId, omitted when empty
    std::int64_t order = 0;   // order
};

struct Scene {
    std::string id;                       // id
    std::int64_t index = 0;               // index
    std::string slugline;                 // slugline
    std::string type;                     // type (omitted when empty)
    std::string timeOfDay;                // timeOfDay (omitted when empty)
    std::string locationId;               // locationId (omitted when empty)
    std::vector<std::string> characters;  // characters (omitted when empty)
    std::int64_t pageStart = 0;           // pageStart (omitted when zero)
    std::int64_t pageEnd = 0;             // pageEnd (omitted when zero)
    std::int64_t wordCount = 0;           // wordCount (omitted when zero)
    std::int64_t lineCount = 0;           // lineCount (omitted when zero)
    std::string text;                     // text (omitted when empty)
    std::string summary;                  // summary (omitted when empty)
    std::string tone;                     // tone (omitted when empty)
    std::string heading;                  // heading (omitted when empty)
    std::string transition;               // transition (omitted when empty)
    std::string synopsis;                 // synopsis (omitted when empty)
    double pageCount = 0;                 // pageCount (omitted when zero)
    std::int64_t duration = 0;            // duration (omitted when zero)
    std::vector<SceneElement> elements;   // elements (omitted when empty)
    std::string title;                    // title (omitted when empty)

    // Slugline when set, else the title.
    const std::string& DisplayTitle() const { return slugline.empty() ? title : slugline; }
    // Elements whose type is exactly "dialogue" / "action".
    int DialogueLineCount() const;
    int ActionLineCount() const;
};

struct Character {
    std::string id;                                    // id
    std::string name;                                  // name
    std::string shortName;                             // shortName (omitted when empty)
    std::vector<std::string> aliases;                  // aliases (omitted when empty)
    std::string importance;                            // importance (omitted when empty)
    std::int64_t dialogueLines = 0;                    // dialogueLines (omitted when zero)
    std::int64_t words = 0;                            // words (omitted when zero)
    std::vector<std::string> scenes;                   // scenes (omitted when empty)
    std::int64_t sceneCount = 0;                       // sceneCount (omitted when zero)
    double percentage = 0;                             // percentage (omitted when zero)
    bool isMain = false;                               // isMain (omitted when false)
    std::map<std::string, std::string> traits;         // traits (omitted when empty)
    std::string bio;                                   // bio (omitted when empty)
    std::string voiceAndSpeech;                        // voice_and_speech (omitted when empty)
    std::string voice;                                 // voice (omitted when empty)
    std::map<std::string, std::string> relationships;  // relationships (omitted when empty)
};

struct Location {
    std::string id;                   // id
    std::string name;                 // name
    std::string kind;                 // kind (omitted when empty)
    std::vector<std::string> scenes;  // scenes (omitted when empty)
    std::int64_t sceneCount = 0;      // sceneCount (omitted when zero)
    double pageCount = 0;             // pageCount (omitted when zero)
    std::vector<std::string> types;   // types (omitted when empty)
};

// A list that remembers whether the document had it at all: absent and null
// lists are written as null, an empty list read as [] is written as [].
template <typename T>
struct List {
    std::vector<T> items;
    bool present = false;
    bool empty() const { return items.empty(); }
    std::size_t size() const { return items.size(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
    auto begin() { return items.begin(); }
    auto end() { return items.end(); }
    const T& operator[](std::size_t i) const { return items[i]; }
    T& operator[](std::size_t i) { return items[i]; }
    void push_back(T v) {
        items.push_back(std::move(v));
        present = true;
    }
};

struct Story {
    std::string id;              // id
    std::string title;           // title
    List<Scene> scenes;          // scenes
    List<Character> characters;  // characters
    List<Location> locations;    // locations
};

struct StoryGraph {
    std::string schemaVersion;  // schemaVersion (omitted when empty)
    Story story;                // story
};

// Reads a story document. Errors: "failed to parse story.json: <cause>".
core::Result<StoryGraph> ParseStoryJSON(std::string_view bytes);
// Decodes a StoryGraph document as written by writeStoryGraph: no bare-story
// fallback, and the error is the decoder's text alone (callers add their prefix).
core::Result<StoryGraph> DecodeStoryGraph(std::string_view bytes);
// Reads the file at `path` (empty when the project has no story file).
// Errors: "failed to read story.json: <cause>", then those of ParseStoryJSON.
core::Result<StoryGraph> Parse(const std::string& path);

void writeElement(core::JsonWriter& w, const SceneElement& e);
void writeScene(core::JsonWriter& w, const Scene& s);
void writeCharacter(core::JsonWriter& w, const Character& c);
void writeLocation(core::JsonWriter& w, const Location& l);
void writeStory(core::JsonWriter& w, const Story& s);
void writeStoryGraph(core::JsonWriter& w, const StoryGraph& g);
template <typename T, typename F>
void writeList(core::JsonWriter& w, const List<T>& list, F&& each) {
    if (!list.present && list.empty()) {
        w.null();
        return;
    }
    w.beginArray();
    for (const auto& item : list) each(w, item);
    w.endArray();
}

}  // namespace story
