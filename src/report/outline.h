// The parts of a story that the printable report needs: the story's title and
// its scenes (id and display title) in story order.
//
// A story file can be tens of megabytes, almost all of it scene elements; the
// report needs a few bytes per scene. ReadStoryOutline walks the document once
// and skips everything else, instead of decoding the whole story.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "report/report.h"

namespace report {

struct StoryOutline {
    std::string title;
    std::vector<Scene> scenes;  // story order; a scene's title is its slugline, else its title
};

// Reads the outline of the story.json at `path`, with the story reader's rules
// (keys matched exactly, then without regard to case; null leaves a field
// empty; a document whose "story" holds no scenes, characters or locations is
// read as a bare story). When the document cannot be walked (not JSON, invalid
// UTF-8, a value of the wrong type where a scene is read) the whole story is
// decoded instead, so errors read as story::Parse words them.
[[nodiscard]] core::Result<StoryOutline> ReadStoryOutline(const std::string& path);

}  // namespace report
