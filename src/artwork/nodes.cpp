#include "artwork/nodes.h"

namespace artwork {

void installNodes(workflow::NodeExecutor&, const media::NodeEnv&) {}

}  // namespace artwork
