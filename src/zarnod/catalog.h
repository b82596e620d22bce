// What zarnod knows of the writer's projects: the registry's entries and the
// projects found in the projects folder, each with its title, scenes, open
// findings and last analysis. Story files and feedback indexes are read once
// and kept until the file changes (size or modification time), so listing the
// projects or paging a dashboard does not read a large story again.
//
// Thread-safe: one lock guards the caches; files are read outside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "workspace/registry.h"

namespace story {
struct StoryGraph;
}
namespace feedback {
struct FeedbackState;
}

namespace zarnod {

struct ProjectSummary {
    std::string id, title, path;
    std::int64_t modified = 0;  // newest change of the story or its findings, Unix milliseconds
    bool missing = false;       // the directory or its story file is gone
    std::string source;         // how it came in: "app", "import", "parser", "editor", "folder"
    std::int64_t scenes = 0;
    std::int64_t openFindings = 0;  // findings neither resolved, ignored nor archived
    std::string lastAnalysis;       // RFC 3339 of the newest analysis run, "" when none
    std::string error;              // why the story could not be read, "" when it could
};

core::Value summaryValue(const ProjectSummary& s);

// Whether a finding in `state` still asks for the writer's attention.
bool isOpenState(std::string_view state);

class Catalog {
public:
    // `zarnoDir`: ~/.zarno (the registry); the projects folder comes from the settings.
    explicit Catalog(std::string zarnoDir);

    // Registered projects, then those found in `projectsFolder` (one level deep) that
    // are not registered, newest first; missing ones last.
    // Without `withFindings`, the open findings and the last analysis are left
    // out (the tray's list asks every few seconds and needs neither).
    std::vector<ProjectSummary> list(const std::string& projectsFolder, bool withFindings = true);
    // How many of those projects are present, without reading any story.
    std::int64_t presentCount(const std::string& projectsFolder);
    // Whether `path` (absolute, clean) is a registered project or one in the projects folder.
    bool known(const std::string& path, const std::string& projectsFolder);

    core::Result<std::shared_ptr<const story::StoryGraph>> story(const std::string& projectPath);
    core::Result<std::shared_ptr<const feedback::FeedbackState>> findings(const std::string& projectPath);

    // How many findings match the filters (as the findings list selects them);
    // counted once per filter until the index changes.
    core::Result<std::int64_t> matching(const std::string& projectPath, const std::string& state,
                                        const std::string& severity, const std::string& domain,
                                        const std::string& scope);

    const std::string& zarnoDir() const { return zarnoDir_; }

private:
    ProjectSummary summarize(const std::string& path, const std::string& source, bool withFindings);

    struct StoryEntry {
        std::int64_t size = -1, mtime = 0;
        std::shared_ptr<const story::StoryGraph> graph;
    };
    struct IndexEntry {
        std::int64_t logSize = -1, logMtime = 0, indexSize = -1, indexMtime = 0;
        std::shared_ptr<const feedback::FeedbackState> state;
        std::map<std::string, std::int64_t> counts;  // by filter
    };

    std::string zarnoDir_;
    std::mutex mu_;
    std::map<std::string, StoryEntry> stories_;
    std::map<std::string, IndexEntry> indexes_;
};

using workspace::cleanPath;
// Whether `dir` holds a project (story/story.json).
bool isProjectDir(const std::string& dir);

}  // namespace zarnod
