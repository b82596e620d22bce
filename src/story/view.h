// The story records read as views into a parsed story document.
//
// A StoryDocument holds one parsed story/story.json. It is read two ways:
//  - View(): records with the same fields, keys and omission rules as the
//    owning records of story/model.h, but whose strings are views into the
//    parsed document. Decoding them allocates nothing per string, so a pass
//    that only hashes the story and reports it (nothing changed since the last
//    pass) never builds the owning model.
//  - Model(): the owning records, exactly what ParseStoryJSON gives.
// Both follow one set of reading rules (story/model.h), fail on the same input
// with the same texts, and the view writers below write the same bytes as the
// model's writers, so a hash or a report does not depend on the form it was
// computed from.
//
// The views are valid while the StoryDocument that gave them lives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_write.h"
#include "story/model.h"

namespace story {

struct SceneElementView {
    std::string_view id, type, text, characterId;
    std::int64_t order = 0;
};

struct SceneView {
    std::string_view id;
    std::int64_t index = 0;
    std::string_view slugline, type, timeOfDay, locationId;
    std::vector<std::string_view> characters;
    std::int64_t pageStart = 0, pageEnd = 0, wordCount = 0, lineCount = 0;
    std::string_view text, summary, tone, heading, transition, synopsis;
    double pageCount = 0;
    std::int64_t duration = 0;
    std::vector<SceneElementView> elements;
    std::string_view title;
};

struct CharacterView {
    std::string_view id, name, shortName;
    std::vector<std::string_view> aliases;
    std::string_view importance;
    std::int64_t dialogueLines = 0, words = 0;
    std::vector<std::string_view> scenes;
    std::int64_t sceneCount = 0;
    double percentage = 0;
    bool isMain = false;
    std::map<std::string_view, std::string_view> traits;
    std::string_view bio, voiceAndSpeech, voice;
    std::map<std::string_view, std::string_view> relationships;
};

struct LocationView {
    std::string_view id, name, kind;
    std::vector<std::string_view> scenes;
    std::int64_t sceneCount = 0;
    double pageCount = 0;
    std::vector<std::string_view> types;
};

struct StoryView {
    std::string_view id, title;
    List<SceneView> scenes;
    List<CharacterView> characters;
    List<LocationView> locations;
};

struct StoryGraphView {
    std::string_view schemaVersion;
    StoryView story;
};

class StoryDocument {
public:
    // Reads and parses the file at `path` (empty when the project has no story
    // file). Errors as Parse: "failed to read story.json: <cause>",
    // "failed to parse story.json: <cause>".
    static core::Result<StoryDocument> Open(const std::string& path);
    // Parses `bytes` (copied where the parser needs it). Errors as ParseStoryJSON.
    static core::Result<StoryDocument> FromJSON(std::string_view bytes);

    StoryDocument(StoryDocument&&) noexcept;
    StoryDocument& operator=(StoryDocument&&) noexcept;
    ~StoryDocument();

    // The records as views into this document. Errors: "failed to parse story.json: <cause>".
    core::Result<StoryGraphView> View() const;
    // The owning records; the same result and errors as ParseStoryJSON.
    core::Result<StoryGraph> Model() const;

private:
    struct Impl;
    explicit StoryDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

void writeElementView(core::JsonWriter& w, const SceneElementView& e);
void writeSceneView(core::JsonWriter& w, const SceneView& s);
void writeCharacterView(core::JsonWriter& w, const CharacterView& c);
void writeLocationView(core::JsonWriter& w, const LocationView& l);
void writeStoryGraphView(core::JsonWriter& w, const StoryGraphView& g);

}  // namespace story
