/*
 * Hands out temporary files inside one private directory per process and temporary directory, and
 * clears such directories left by processes that died. ScratchFile::create sweeps once, makes and
 * locks the directory on first use, and counts the files in it. The destructor removes the file
 * and, with the last one, the directory. A mutex guards the shared map, while the flock tells
 * other processes that a directory is in use.
 */
#include "speech/scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "core/fd.h"
#include "core/remove_tree.h"
#include "speech/detail.h"

namespace speech {

namespace {

struct Scratch {
    std::string path;
    core::UniqueFd lock;  // the directory itself, flocked while it exists
    int files = 0;
};

struct State {
    std::mutex mu;
    std::map<std::string, Scratch> scratches;  // temporary directory -> this process's directory there
    std::set<std::string> swept;               // temporary directories already swept
};

// Never destroyed: temporaries may still go away while the process exits.
State& state() {
    static State* s = new State;
    return *s;
}

// The process id in "zarno-oru-<pid>-<random>", or 0.
pid_t pidOf(std::string_view name) {
    if (!name.starts_with(kScratchPrefix)) return 0;
    name.remove_prefix(kScratchPrefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The dash after the number is required: "zarno-oru-123-abc" gives 123, but "zarno-oru-123"
    // gives 0.
    if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return 0;
    return pid;
}

// Signal 0 only checks that the process exists; EPERM means it does, under another user.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

core::Result<Scratch> makeScratch(const std::string& tmp) {
    std::string path = tmp + "/" + std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(path.data())) return core::fail(core::errnoError("mkdir", path, errno));
    Scratch s{path, core::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), 0};
    if (!s.lock || ::flock(s.lock.get(), LOCK_EX) != 0) {
        const int err = errno;
        ::rmdir(path.c_str());
        return core::fail(core::errnoError("lock", path, err));
    }
    return s;
}

}  // namespace

int sweepScratchDirs(const std::string& tmpDir, std::int64_t graceSeconds) {
    return core::removeAbandonedTrees(tmpDir, [&](int parentFd, const std::string& name, core::UniqueFd& hold) {
        const pid_t pid = pidOf(name);
        if (pid == 0) return false;
        hold.reset(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!hold || ::fstat(hold.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
        // On success the lock stays in hold, owned by the caller, beyond this check.
        if (::flock(hold.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its process is running
        const bool old = std::time(nullptr) - st.st_mtime > graceSeconds;
        return !alive(pid) || old;  // a live process may be between making it and locking it
    });
}

core::Result<ScratchFile> ScratchFile::create(std::string_view pattern) {
    const auto star = pattern.find('*');
    const std::string prefix(pattern.substr(0, star));
    const std::string suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
    const std::string tmp = detail::tempDir();

    State& st = state();
    std::lock_guard lock(st.mu);
    if (st.swept.insert(tmp).second) (void)sweepScratchDirs(tmp);  // best effort: leftovers never stop a run
    for (int attempt = 0; attempt < 2; ++attempt) {
        Scratch& s = st.scratches[tmp];
        // A new map entry has no lock yet, so it must be filled here or erased again if that
        // fails.
        if (!s.lock) {
            auto made = makeScratch(tmp);
            if (!made) {
                st.scratches.erase(tmp);
                return core::fail(made.error());
            }
            s = std::move(*made);
        }
        std::string path = s.path + "/" + prefix + "XXXXXX" + suffix;
        if (const core::UniqueFd fd(::mkstemps(path.data(), static_cast<int>(suffix.size()))); fd) {
            ::fchmod(fd.get(), 0600);
            // Counted under the mutex, so the destructor of another file cannot remove the
            // directory in between.
            ++s.files;
            return ScratchFile(std::move(path), tmp);
        }
        const int err = errno;
        // The directory was removed under us (a cleaner of $TMPDIR): once more with a new one.
        if (err == ENOENT && s.files == 0 && attempt == 0) {
            st.scratches.erase(tmp);
            continue;
        }
        return core::fail(core::errnoError("open", path, err));
    }
    return core::fail("no scratch directory in " + tmp);
}

ScratchFile::~ScratchFile() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    State& st = state();
    std::lock_guard lock(st.mu);
    auto it = st.scratches.find(dir_);
    // The directory goes with its last file; erasing the entry afterwards also closes the
    // descriptor that holds the lock.
    if (it == st.scratches.end() || --it->second.files > 0) return;
    ::rmdir(it->second.path.c_str());
    st.scratches.erase(it);
}

}  // namespace speech
