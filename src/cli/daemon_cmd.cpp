// The `daemon` command: hands the global flags the daemon cares about to the
// daemon module, which parses its own flags and runs until stopped.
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
