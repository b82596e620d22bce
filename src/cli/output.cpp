/*
 * Writes reports to ctx.out and diagnostics to ctx.err; JSON goes out byte for byte, while text is
 * made terminal-safe first. The first failed write to ctx.out leaves its cause in ctx.outErrno,
 * and later failures do not replace it. The print functions return nothing, so finishOutput must
 * run after the last of them to turn a recorded failure into an exit code.
 */
#include "cli/output.h"

#include <cerrno>

#include "core/error.h"
#include "core/text.h"

namespace cli {

void writeEnvelope(core::JsonWriter& w, std::string_view command,
                   const std::function<void(core::JsonWriter&)>& data, bool ok) {
    w.beginObject();
    w.member("command", command);
    w.key("data");
    data(w);
    w.member("ok", ok);
    w.endObject();
    w.str().push_back('\n');
}

int writeJsonEnvelope(Invocation& ctx, std::string_view command, int indent,
                      const std::function<void(core::JsonWriter&)>& data, bool ok) {
    core::JsonWriter w(indent);
    writeEnvelope(w, command, data, ok);
    // The report is complete in memory before this check, so an unencodable value leaves no
    // partial document on standard output.
    if (!w.ok()) {
        err(ctx, "Error encoding JSON: json: unsupported value: NaN or infinity\n");
        return 3;
    }
    outJson(ctx, w.str());
    return 0;
}

void outJson(Invocation& ctx, std::string_view json) {
    if (std::fwrite(json.data(), 1, json.size(), ctx.out) != json.size() && ctx.outErrno == 0)
        ctx.outErrno = errno != 0 ? errno : EIO;
}
void out(Invocation& ctx, std::string_view text) { outJson(ctx, core::terminalSafe(text)); }
void err(Invocation& ctx, std::string_view text) {
    const std::string safe = core::terminalSafe(text);
    std::fwrite(safe.data(), 1, safe.size(), ctx.err);
}

int finishOutput(Invocation& ctx, int exitCode) {
    // Cleared so that an errno left by an earlier call is not reported as the cause of a failed
    // flush.
    errno = 0;
    if (std::fflush(ctx.out) != 0 && ctx.outErrno == 0) ctx.outErrno = errno != 0 ? errno : EIO;
    if (ctx.outErrno == 0 && std::ferror(ctx.out)) ctx.outErrno = EIO;
    // A command that failed has said why already; its own code stands.
    if (ctx.outErrno == 0 || exitCode != 0) return exitCode;
    err(ctx, "Error: failed to write output: " + core::errnoError("write", "/dev/stdout", ctx.outErrno).message() + "\n");
    return 3;
}

}  // namespace cli
