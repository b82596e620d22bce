// Build metadata stamped by CMake: version, git commit, build date, compiler.
#pragma once

#include <string>

namespace version {

struct BuildInfo {
    std::string version;           // "version"
    std::string commit;            // "commit"
    std::string buildDate;         // "buildDate"
    std::string compiler;          // "compiler", e.g. "g++ 12.2.0"
    std::string schemaSetVersion;  // "schemaSetVersion", always "1.0"
};

BuildInfo getBuildInfo();
// Normalises a stamped build date: RFC 3339 texts are re-formatted, anything
// else (including "unknown") is returned unchanged.
std::string normaliseBuildDate(const std::string& stamped);

}  // namespace version
