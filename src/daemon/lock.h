// The project lock: <project>/.zarno/daemon.lock holding
// {"pid":N,"startedAt":"..."} and a newline.
//
// Acquiring and reclaiming a stale lock run under an advisory flock on the
// metadata directory, so two daemons starting at once on one stale lock leave
// exactly one owner. The line is written to a temporary file and hard-linked
// into place: the lock file appears whole or not at all.
#pragma once

#include <string>

#include "core/error.h"

namespace oru::daemon {

inline constexpr std::string_view kErrAlreadyRunning = "daemon_lock_held";  // "daemon lock already held"

struct ProjectLock {
    std::string path;  // the lock file; empty when none is held
};

// Errors: kErrAlreadyRunning when a live process holds the lock; otherwise the
// failure ("failed to write lock file: ..." and the like).
core::Result<ProjectLock> acquireProjectLock(const std::string& metadataDir);
// Removes the lock file when its "pid" (an integer > 0) names no running
// process, or names this very process (a reused pid: we are only starting).
bool reclaimStaleLock(const std::string& lockPath);
// Whether a process exists (a probe refused for lack of permission counts as alive).
bool pidRunning(long pid);
void releaseProjectLock(const ProjectLock& lock);

}  // namespace oru::daemon
