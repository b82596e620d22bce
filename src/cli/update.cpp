#include "cli/update.h"

namespace cli {

core::Status checkForUpdate(bool) { return core::fail("update check is not available in this build"); }

}  // namespace cli
