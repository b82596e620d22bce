// The lsp command: a language server for Fountain screenplays on standard
// input and output, for editors (Neovim, VS Code, Emacs, Helix).
#include <csignal>

#include "cli/entry.h"
#include "cli/output.h"
#include "core/flags.h"
#include "core/process.h"
#include "lsp/server.h"
#include "project/loader.h"

namespace cli {

int HandleLsp(Invocation& ctx, const Args& args) {
    core::FlagSet fs("lsp", "Serve a language server for Fountain scripts over standard input and output");
    fs.setOutput(ctx.err);
    bool stdio = true;
    lsp::ServerOptions opts;
    fs.boolFlag("stdio", &stdio, true, "Talk to the editor over standard input and output (the only transport)");
    fs.stringFlag("zarno-tools-path", &opts.toolsPath, "",
                  "Path to zarno-tools binary (default: zarno-tools, env: ZARNO_TOOLS_PATH)");
    if (auto r = fs.parse(args); !r) {
        err(ctx, "Error: failed to parse flags: " + r.error().message() + "\n");
        return 1;
    }
    if (!ctx.project.empty()) {
        // A given project must be one: every script's saves go into it.
        project::Loader loader;
        if (auto st = loader.Load(ctx.project); !st) {
            err(ctx, "Error: failed to load project: " + st.error().message() + "\n");
            return 2;
        }
        opts.project = loader.ProjectPath();
    }
    // The editor may go away at any moment: a write to its closed pipe is an
    // error to handle, not a signal that ends the server; and a parse the
    // server started ends with it.
    std::signal(SIGPIPE, SIG_IGN);
    core::childrenDieWithThisProcess();
    std::FILE* errStream = ctx.err;
    opts.log = [errStream](const std::string& line) {
        const std::string l = line + "\n";
        std::fwrite(l.data(), 1, l.size(), errStream);
        std::fflush(errStream);
    };
    return lsp::Serve(opts);
}

}  // namespace cli
