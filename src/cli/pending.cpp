// Commands whose handlers are not part of this build yet answer plainly
// instead of pretending to work.
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/output.h"
#include "daemon/daemon.h"

namespace cli {

int HandleDaemon(Invocation& ctx, const Args& args) {
    oru::daemon::GlobalOptions global;
    global.project = ctx.project;
    global.format = ctx.format;
    global.quiet = ctx.quiet;
    global.err = ctx.err;
    return oru::daemon::RunCommand(global, args);
}

}  // namespace cli
