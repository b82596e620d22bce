#include "mixing/nodes.h"

namespace mixing {

void installNodes(workflow::NodeExecutor&, const media::NodeEnv&) {}

}  // namespace mixing
