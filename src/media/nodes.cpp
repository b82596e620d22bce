#include "media/nodes.h"

namespace media {

void installSpeechNodes(workflow::NodeExecutor&, const NodeEnv&) {}

}  // namespace media
