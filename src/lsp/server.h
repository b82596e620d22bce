// `zarno-oru lsp`: a language server for Fountain screenplays on a pair of
// descriptors (standard input and output), speaking JSON-RPC 2.0 in
// Content-Length frames, with its methods bound through the daemon's typed
// binder.
//
// What it offers: full and incremental text sync (UTF-16 positions);
// diagnostics from the deterministic rules, analysed in memory as the text
// changes (nothing written) and, on save, through the script's project (the
// script parsed into it and analysed, findings appended to its signals log,
// with progress); code actions that acknowledge, defer, ignore or resolve a
// finding through the signals lifecycle; an outline of sections and scenes;
// hovers with a scene's or a character's figures and open findings;
// completion of character names, locations and times of day; and, for a
// script without a project, an action that makes one beside it.
//
// Threads: the caller's thread reads frames (and handles cancellation and the
// exit notification at once); one thread handles the messages in order; one
// analyses changed documents in memory; one runs saves into projects. A
// change after a quiet spell is analysed at once; while changes keep coming,
// a document is analysed at most once per window (as long as its last
// analysis took, between 50 ms and 500 ms), always in its latest version.
//
// Nothing the editor sends can end the server other than `exit` or the end
// of its input: broken frames are skipped, invalid messages answered with the
// protocol's errors, notifications about documents never opened ignored, and
// a text that is not a screenplay is never written into a project.
#pragma once

#include <functional>
#include <string>

namespace lsp {

struct ServerOptions {
    int in = 0;
    int out = 1;
    std::string project;    // the project of every script (empty: found per script)
    std::string toolsPath;  // zarno-tools (empty: the default lookup)
    // One line for the server's own log (standard error); none when empty.
    std::function<void(const std::string&)> log;
};

// Serves one editor until it sends `exit` or closes its end. Returns the exit
// code: 0 when a shutdown request came before, else 1.
int Serve(const ServerOptions& opts);

}  // namespace lsp
