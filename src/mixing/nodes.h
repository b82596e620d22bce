// Installs the table-read and scene-recording node handlers ("extract-scene",
// "merge-audio-tracks", "save-scene-audio", "save-table-read") into an executor.
#pragma once

#include "media/common.h"
#include "workflow/node_executor.h"

namespace mixing {

void installNodes(workflow::NodeExecutor& ex, const media::NodeEnv& env);

}  // namespace mixing
