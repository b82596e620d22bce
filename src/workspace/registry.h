// The writer's list of projects: ~/.zarno/projects.json, kept by the web app
// (projects added or imported there) and by the programs that open a project
// (`zarno-tools parser parse`). A project stays listed when its directory goes
// away, so the app can show it as missing instead of dropping it silently.
//
// File: {"projects":[{"addedAt":"<RFC 3339>","path":"/abs/dir","source":"app"},...]},
// canonical JSON, replaced atomically; every change reads, edits and writes it
// under an exclusive flock on projects.json.lock, so two programs adding at the
// same time both land.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace workspace {

struct RegisteredProject {
    std::string path;     // absolute, clean
    std::string addedAt;  // RFC 3339
    std::string source;   // "app", "import", "parser", "editor"
};

class Registry {
public:
    // `zarnoDir` is the user's ~/.zarno directory.
    explicit Registry(std::string zarnoDir);

    // The projects in the order they were added; an absent file is an empty list.
    core::Result<std::vector<RegisteredProject>> list() const;
    // Adds `path` (made absolute and clean); a path already listed keeps its entry.
    core::Status add(const std::string& path, std::string_view source);
    // Removes `path`; absent paths are no error.
    core::Status remove(const std::string& path);

    const std::string& file() const { return file_; }

private:
    std::string dir_, file_;
};

// The user's ~/.zarno ($HOME, else the password database's home).
std::string userZarnoDir();

// A project path as the registry keeps it: absolute and lexically clean,
// without a trailing slash.
std::string cleanPath(const std::string& path);
// Adds `projectDir` to the user's registry; failures are returned, never printed.
core::Status rememberProject(const std::string& projectDir, std::string_view source);

}  // namespace workspace
