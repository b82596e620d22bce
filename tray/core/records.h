// The daemon's JSON records as the tray reads them: its runtime file, its health
// answer and its project list. Decoding is strict about the types of the keys it
// knows (a wrong type makes the whole record invalid) and ignores any other key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

// ~/.zarno/runtime.json, written by the daemon while it runs.
struct RuntimeFile {
    std::int64_t pid = 0;
    std::int64_t port = 0;
    std::string version;
    std::string startedAt;
};

// Body of a 200 answer from /api/health. Only `version` is used.
struct HealthResponse {
    bool ok = false;
    std::string service;
    std::string version;
    std::int64_t uptimeSeconds = 0;
    std::int64_t pid = 0;
    std::int64_t port = 0;
    std::int64_t projectCount = 0;
    std::int64_t activeJobs = 0;
};

// One element of the /api/projects array. `modified` only orders projects.
struct ProjectInfo {
    std::string id;
    std::string title;
    std::string path;
    std::int64_t modified = 0;
};

// Each returns nothing when the text is not valid JSON or not the expected record.
std::optional<RuntimeFile> DecodeRuntimeFile(std::string_view json);
std::optional<HealthResponse> DecodeHealth(std::string_view json);
std::optional<std::vector<ProjectInfo>> DecodeProjects(std::string_view json);

}  // namespace tray
