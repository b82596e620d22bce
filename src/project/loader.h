// Finding a project root and resolving the absolute paths of its files.
//
// A project is a directory holding story/story.json. The Loader only resolves
// and checks paths; it never parses the story and never creates files. Paths
// that exist are cached; missing ones are looked up again on every call.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "project/paths.h"

namespace project {

// The one supported story format version.
inline constexpr std::string_view kSupportedSchemaVersion = "1.0.0";

struct OptionalMetadataFileInfo {
    std::string path;   // path: absolute; empty when there is no metadata/ directory
    bool exists = false;    // exists
    int lineCount = 0;      // lineCount (left out when 0)
    bool readable = false;  // readable
};

// The names of the optional metadata files, in the order they are resolved.
inline constexpr std::string_view kOptionalMetadataFiles[] = {"events.jsonl", "story-state.jsonl", "signals.jsonl"};

class Loader {
public:
    // Makes the path absolute, checks it is an existing directory and resolves
    // every path once. Errors: "invalid project path: ...",
    // "project path does not exist: <abs>", "project path is not a directory: <abs>".
    [[nodiscard]] core::Status Load(const std::string& projectPath);

    const std::string& ProjectPath() const { return projectPath_; }

    std::string ResolveStoryJSON();
    std::string ResolveTextFountain();
    std::string ResolveMetadataDir();
    std::string ResolveEventsPath();
    std::string ResolveAnalysisDir();
    std::map<std::string, std::string> ResolveOptionalMetadataFiles();
    std::map<std::string, OptionalMetadataFileInfo> LoadOptionalMetadataFiles();

    // Whether the last call of the matching Resolve... was answered from the cache.
    bool storyJSONCached() const { return cache_.storyJSONCached; }
    bool textFountainCached() const { return cache_.textFountainCached; }
    bool metadataDirCached() const { return cache_.metadataDirCached; }

    // <root>/.zarno and the files in it (not checked for existence).
    std::string ZarnoDir() const { return paths().zarnoDir(); }
    // The names of every file of the loaded project (not checked for existence).
    Paths paths() const { return Paths(projectPath_); }

private:
    struct PathCache {
        std::string storyJSON, textFountain, metadataDir, eventsPath, analysisDir;
        bool storyJSONCached = false, textFountainCached = false, metadataDirCached = false;
    };
    std::string projectPath_;
    PathCache cache_;
};

// Searches upward from `startDir` for a directory holding story/story.json.
[[nodiscard]] core::Result<std::string> DiscoverProject(const std::string& startDir);
[[nodiscard]] core::Result<std::string> DiscoverProjectFromCWD();

// Checks the story file's "schemaVersion" (used by the doctor).
[[nodiscard]] core::Status validateSchemaVersion(const std::string& storyJSONPath);

// Lines of a file that hold one valid JSON value (blank and broken lines are not counted).
int countValidJSONLines(std::string_view content);

// Absolute, cleaned form of `path` (no trailing separator, no "." or ".." parts).
[[nodiscard]] core::Result<std::string> absPath(const std::string& path);
// `path` trimmed of white space, made absolute, with symbolic links resolved;
// a path that does not exist stays absolute. How two names of one project are
// compared.
[[nodiscard]] core::Result<std::string> canonicalPath(const std::string& path);

}  // namespace project
