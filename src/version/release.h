// What the self-update check knows about releases, without running anything:
// the release record that `gh release view --json` prints, version comparison,
// the asset this build installs and the SHA-256 checksum it must be verified
// against. The update command runs `gh`, prompts and installs; the decisions
// are made here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace version {

// The release record printed by `gh release view --json tagName,name,publishedAt,assets`.
struct ReleaseInfo {
    std::string tagName;
    std::string name;
    std::string publishedAt;
    std::vector<std::string> assets;  // the name of each asset
};

// Decodes gh's JSON. Unknown keys are ignored, keys match without regard to
// case, null leaves a field empty; a value of the wrong type is an error naming
// the field ("json: cannot unmarshal number into field tagName of type string").
[[nodiscard]] core::Result<ReleaseInfo> decodeRelease(std::string_view json);

// Trims; empty stays empty; prefixes "v" unless the text begins with "v".
std::string normalizeLdflagsVersion(std::string_view text);
// An optional "v", then the part before the first "-" with at least three
// "."-separated parts whose first three are decimal integers.
bool parseSemver(std::string_view text, long& major, long& minor, long& patch);
// Equal ignoring case, or equal major.minor.patch; never for an empty text.
bool sameVersion(std::string_view a, std::string_view b);
// Both semantic versions and `latest` greater.
bool isLatestNewer(std::string_view current, std::string_view latest);
// This build's version ("v0.0.90"), or "unknown" when the stamp says nothing.
std::string currentVersion();

// The status line's text for `current` against the release `tag`: "up to date",
// "update available", "update available (current build version unknown)" or
// "current build appears newer or non-semver".
std::string updateStatus(std::string_view current, std::string_view tag);

// The release asset this build installs ("zarno-oru-linux-amd64" on Linux x86-64).
std::string expectedAssetName();
// Whether the release has an asset named `name` (asset names trimmed).
bool hasAsset(const ReleaseInfo& release, std::string_view name);

// The asset that publishes the SHA-256 of `assetName`: "<assetName>.sha256"
// when the release has it, else "SHA256SUMS", else empty (nothing to verify
// against, so nothing may be installed).
std::string checksumAssetFor(const ReleaseInfo& release, std::string_view assetName);
// The lower-case hex digest for `assetName` in the content of `checksumAsset`:
// a SHA256SUMS listing ("<hex>  <name>" or "<hex> *<name>" lines) must name
// the asset; a sidecar file may hold the bare digest. Empty when none is found.
std::string digestFor(std::string_view content, std::string_view assetName, std::string_view checksumAsset);

}  // namespace version
