// State and helpers shared by the daemon's analysis, signals, workflow,
// parser and graph methods, held by the Daemon through one pointer.
//
// Locks: `signalsMu` serialises every signal change and index rebuild made
// through the daemon (the signals log's own file lock is taken inside it by
// the append), so an index written after a change was answered "ok" always
// holds it. `cacheMu` guards the cached feedback index; `runsMu` the list of
// background workflow runs. None of them is held while another is taken, and
// none while an event is emitted.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "daemon/protocol.h"
#include "feedback/index.h"

namespace workflow {
class SessionStore;
}

namespace oru::daemon {

// What identifies one version of a file: absent, or its inode, size and
// modification time. `recent` marks a time so close to when it was taken that
// a later write could still leave all three unchanged.
struct FileStamp {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtimeNs = 0;
    bool recent = false;
    bool sameFile(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};
FileStamp stampFile(const std::string& path);

// A loaded feedback index with its entries in listing order (most recent
// "lastEvent" first, then by signal id).
struct LoadedIndex {
    feedback::FeedbackState state;
    std::vector<const feedback::SignalEntry*> byRecency;
};

struct MethodState {
    std::mutex signalsMu;

    std::mutex cacheMu;
    FileStamp cachedIndexStamp, cachedLogStamp;
    std::shared_ptr<const LoadedIndex> cachedIndex;

    std::shared_ptr<workflow::SessionStore> sessions;

    struct BackgroundRun {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex runsMu;
    std::vector<BackgroundRun> runs;
    bool runsClosed = false;  // the daemon is shutting down: no new background run starts

    MethodState();
    ~MethodState();
};

// Absolute path with white space trimmed and symbolic links resolved; a path
// that does not exist stays absolute.
core::Result<std::string> canonicalProjectPath(const std::string& path);

// `text` trimmed of white space, or `def` when that leaves nothing.
std::string trimmedOr(const std::string& text, std::string_view def);

// The check that a request names the daemon's project (its "projectPath",
// `requested`, trimmed; blank is a missing param).
std::optional<IpcError> validateProjectContext(const std::string& daemonProjectPath, const std::string& requested);

}  // namespace oru::daemon
