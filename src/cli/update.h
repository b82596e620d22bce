// The self-update check against the latest published release, through the
// GitHub command-line client `gh` (this program makes no network request itself).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace cli {

// Compares this build with the latest release and, when `install` is set (or the
// user agrees at the prompt), replaces the running executable with the release
// asset after verifying its published SHA-256 checksum.
core::Status checkForUpdate(bool install);

struct ReleaseInfo {
    std::string tagName;      // tagName
    std::string name;         // name
    std::string publishedAt;  // publishedAt
    std::vector<std::string> assets;  // assets[].name
};

std::string normalizeLdflagsVersion(std::string_view text);
bool parseSemver(std::string_view text, long& major, long& minor, long& patch);
bool sameVersion(std::string_view a, std::string_view b);
bool isLatestNewer(std::string_view current, std::string_view latest);
std::string currentVersion();
// The release asset this build installs ("zarno-oru-linux-amd64" on Linux x86-64).
std::string expectedAssetName();

}  // namespace cli
