/*
 * Takes, probes and gives up a per-project lock, which is a file whose existence is the lock and
 * whose JSON line names the owner's pid. Acquiring makes the directory, holds a flock on it until
 * the call returns, and tries to create the file. If the file is already there, the recorded pid
 * decides whether it may be removed, and creation is tried once more. The flock ends with the
 * call, while the lock file stays until it is released by path.
 */
#include "daemon/lock.h"

#include <cerrno>
#include <csignal>
#include <cmath>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/timeutil.h"
#include "daemon/json_value.h"

namespace oru::daemon {

namespace {

// Holds an flock on a directory for the object's lifetime (closing the
// descriptor releases it).
class DirLock {
public:
    explicit DirLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // LOCK_EX without LOCK_NB waits for the current holder, and a signal can end that wait
        // with EINTR, so the call is repeated.
        if (fd_)
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    core::UniqueFd fd_;
};

// Writes the lock line to a temporary file and links it to `path`; EEXIST when taken.
int createLockFile(const std::string& dir, const std::string& path, core::Error& err) {
    // The temporary file sits in the same directory because a hard link cannot cross file systems.
    const std::string tmp = dir + "/.daemon.lock." + std::to_string(::getpid()) + "." + core::newUlid();
    auto opened = core::openForWrite(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!opened) {
        err = opened.error();
        return -1;
    }
    // The umask can strip bits from the mode given to open (077 turns 0644 into 0600), so the mode
    // is set again on the descriptor.
    core::UniqueFd fd = std::move(*opened);
    ::fchmod(fd.get(), 0644);
    const std::string line =
        fmt::format("{{\"pid\":{},\"startedAt\":\"{}\"}}\n", ::getpid(), core::formatRfc3339Nano(core::now()));
    std::size_t off = 0;
    // write may take fewer bytes than asked, so the loop goes on from `off` until the whole line
    // is out.
    while (off < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = core::Error::wrap("failed to write lock file", core::errnoError("write", tmp, errno));
            fd.reset();
            ::unlink(tmp.c_str());
            return -1;
        }
        off += std::size_t(n);
    }
    // Closed before linking, because some file systems report a failed write only at close.
    if (fd.close() != 0) {
        err = core::Error::wrap("failed to close lock file", core::errnoError("close", tmp, errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    // link refuses an existing target with EEXIST, where rename would silently replace another
    // daemon's lock.
    int rc = ::link(tmp.c_str(), path.c_str());
    // Saved at once, since the unlink below may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return 0;
    if (e == EEXIST) return EEXIST;
    err = core::errnoError("link", path, e);
    return -1;
}

}  // namespace

// Signal 0 delivers nothing and just tests for the process. Zero and negative pids are refused
// first because kill would address process groups with them.
bool pidRunning(long pid) {
    if (pid <= 0) return false;
    if (::kill(pid_t(pid), 0) == 0) return true;
    return errno == EPERM;
}

// Must run before this process writes its own lock: our own pid counts as stale here, so a later
// call would remove a lock we hold.
bool reclaimStaleLock(const std::string& lockPath) {
    auto text = core::readFile(lockPath, core::kSettingsFileLimit);
    if (!text) return false;
    auto v = parseJsonValue(*text);
    if (!v || !v->asMap()) return false;
    auto it = v->asMap()->find("pid");
    if (it == v->asMap()->end()) return false;
    long pid = 0;
    if (auto i = it->second.asInt()) {
        pid = long(*i);
    } else if (it->second.kind() == core::Value::Kind::Float) {
        // A pid written as 12.0 is accepted as 12, while 12.5 and NaN fail the trunc comparison.
        // The range is checked before the cast because converting a double that does not fit a
        // long is undefined.
        const double f = *it->second.toFloat();
        if (f != std::trunc(f) || f < 1 || f > 4194304.0 * 1024) return false;
        pid = long(f);
    } else {
        return false;
    }
    if (pid <= 0) return false;
    // Our own pid in a lock we have not written yet can only be a reused pid.
    if (pid != long(::getpid()) && pidRunning(pid)) return false;
    return ::unlink(lockPath.c_str()) == 0;
}

core::Result<ProjectLock> acquireProjectLock(const std::string& metadataDir) {
    if (auto st = core::makeDirs(metadataDir); !st) return core::fail(st.error());
    const std::string path = metadataDir + "/daemon.lock";
    DirLock guard(metadataDir);
    core::Error err;
    int rc = createLockFile(metadataDir, path, err);
    if (rc == EEXIST) {
        if (!reclaimStaleLock(path)) return core::fail(core::Error("daemon lock already held", kErrAlreadyRunning));
        // The directory flock is still held, so a starter waiting for it cannot link its file
        // between the unlink and this second try.
        rc = createLockFile(metadataDir, path, err);
        if (rc == EEXIST) return core::fail(core::Error("daemon lock already held", kErrAlreadyRunning));
    }
    if (rc != 0) return core::fail(err);
    return ProjectLock{path};
}

void releaseProjectLock(const ProjectLock& lock) {
    if (!lock.path.empty()) ::unlink(lock.path.c_str());
}

}  // namespace oru::daemon
