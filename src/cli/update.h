// The self-update check against the latest published release, through the
// GitHub command-line client `gh` (this program makes no network request itself).
#pragma once

#include "core/error.h"

namespace cli {

// Compares this build with the latest release and, when `install` is set (or the
// user agrees at the prompt), replaces the running executable with the release
// asset after verifying its published SHA-256 checksum. What releases mean
// (versions, assets, checksums) is decided in version/release.h.
core::Status checkForUpdate(bool install);

}  // namespace cli
