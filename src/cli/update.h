// The self-update check against the latest published release.
#pragma once

#include "core/error.h"

namespace cli {

// Compares this build with the latest release and, when `install` is set,
// replaces the running executable with the verified release asset.
core::Status checkForUpdate(bool install);

}  // namespace cli
