// The media nodes of the daemon's workflow runs: speech (casting, auditions,
// dialogue and action batches), table reads and scene recordings, and
// character artwork, installed into every executor a run makes.
#pragma once

#include <string>

#include "media/common.h"
#include "workflow/node_executor.h"

namespace oru::daemon {

class Logger;

// The media environment of one executor: the executor's fallback project,
// the daemon's analysis tool (which also resolves voice profiles) and its log.
// `log` may be null (no log lines).
media::NodeEnv MediaNodeEnv(const workflow::NodeExecutor& ex, const std::string& toolsPath, Logger* log);

// Installs the speech, mixing and artwork node handlers into `ex`.
void InstallMediaNodes(workflow::NodeExecutor& ex, const std::string& toolsPath, Logger* log);

}  // namespace oru::daemon
