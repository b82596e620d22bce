// `zarno-oru daemon`: background incremental mode for one project.
//
// The daemon locks the project, serves clients over newline-delimited JSON on
// standard input/output or a Unix socket (.zarno/zarno-oru.sock), watches the
// project files, runs analysis/parse/ingest jobs of the outside tool one at a
// time, and stops on SIGINT/SIGTERM or "oru.stop".
//
// Threads: main (start-up, then the watcher), a sigwait thread (SIGINT,
// SIGTERM and SIGPIPE are blocked before any thread starts, so children get
// an empty mask and default dispositions back), the queue worker, the
// listener's accept thread (socket transport), and per client a reader and a
// writer.
//
// Lock order: the queue lock, then the runtime-state lock; nothing else is
// nested. Each client's output lock and topic-filter lock, the listener's
// client-list lock, the run-statistics lock and the log's lock are taken
// alone: the event hub copies the client list and releases its lock before it
// queues an event on any client. Events are never emitted with the queue lock
// held.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace oru::daemon {

// The global settings that matter to the daemon.
struct GlobalOptions {
    std::string project;          // --project (empty: discover from the working directory)
    std::string format = "text";  // "json": daemon errors go to standard output as records
    bool quiet = false;           // events are neither logged nor echoed
    std::FILE* err = stderr;
};

// Runs the command; returns its exit code (0, 1, 2, 3, 4 or 5).
int RunCommand(const GlobalOptions& global, const std::vector<std::string>& args);

}  // namespace oru::daemon
