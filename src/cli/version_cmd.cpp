/*
 * Prints the build information from getBuildInfo, either as a JSON object inside the envelope or
 * as five lines of text on ctx.out. The context's format picks the form, and arguments are
 * ignored. Text output returns 0; JSON output returns the envelope writer's code.
 */
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/output.h"
#include "version/version.h"

namespace cli {

int HandleVersion(Invocation& ctx, const Args&) {
    const auto info = version::getBuildInfo();
    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "version", 2, [&](core::JsonWriter& w) {
            w.beginObject();
            w.member("version", info.version);
            w.member("commit", info.commit);
            w.member("buildDate", info.buildDate);
            w.member("compiler", info.compiler);
            w.member("schemaSetVersion", info.schemaSetVersion);
            w.endObject();
        });
    }
    std::fputs(fmt::format("zarno-oru version {}\nCommit: {}\nBuild date: {}\nCompiler: {}\nSchema set version: {}\n",
                           info.version, info.commit, info.buildDate, info.compiler, info.schemaSetVersion)
                   .c_str(),
               ctx.out);
    return 0;
}

}  // namespace cli
