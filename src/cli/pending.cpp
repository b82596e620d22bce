// Commands whose handlers are not part of this build yet answer plainly
// instead of pretending to work.
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/output.h"

namespace cli {

namespace {
int notAvailable(Context& ctx, std::string_view name) {
    err(ctx, fmt::format("Error: {} is not available in this build\n", name));
    return 1;
}
}  // namespace

int HandleDaemon(Context& ctx, const Args&) { return notAvailable(ctx, "daemon"); }

}  // namespace cli
