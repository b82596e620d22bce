// The composition of a table read (composition.json at a project's root): the
// story's scenes in order as segments, each scene element as an event with its
// type, id and estimated length in milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace story {
struct Story;
}

namespace companion {

inline constexpr int kDefaultWordsPerMinute = 150;
inline constexpr std::int64_t kSpokenFloorMs = 1000;  // the shortest spoken line
inline constexpr std::int64_t kPauseMs = 400;         // an element that is not read aloud

struct CompositionEvent {
    std::string elementType;
    std::string elementId;
    std::int64_t durationMs = 0;
};

struct CompositionSegment {
    std::string sceneId;
    std::vector<CompositionEvent> events;
};

struct Composition {
    std::string storyId;
    std::string storySha256;  // of story/story.json's bytes; empty: not known
    int wordsPerMinute = kDefaultWordsPerMinute;
    std::int64_t totalDurationMs = 0;
    std::int64_t eventCount = 0;
    std::vector<CompositionSegment> segments;
};

// Words separated by white space.
int countWords(std::string_view text);
// Dialogue and action: the words at `wordsPerMinute`, at least kSpokenFloorMs;
// any other element type: kPauseMs.
std::int64_t estimateDurationMs(std::string_view elementType, std::string_view text, int wordsPerMinute);
Composition BuildComposition(const story::Story& s, int wordsPerMinute = kDefaultWordsPerMinute);
// The file's text: indented by two spaces, ending in a newline.
std::string CompositionJSON(const Composition& c);

}  // namespace companion
