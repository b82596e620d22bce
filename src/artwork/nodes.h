// Installs the artwork node handlers ("load-appearance", "build-image-prompt",
// "generate-image", "save-artwork") into an executor.
#pragma once

#include "media/common.h"
#include "workflow/node_executor.h"

namespace artwork {

void installNodes(workflow::NodeExecutor& ex, const media::NodeEnv& env);

}  // namespace artwork
