/*
 * Opens and creates files so that a symbolic link below a declared project root cannot redirect a
 * write. findBelowRoot splits a path by its text at the longest declared root; a path under no
 * root takes plain open(2) or mkdir(2). Below a root, openBelow tries openat2 and falls back to
 * walkOpen, and makeBelow creates directories step by step, while reads are opened first and then
 * checked by openedInside. The shared state is the mutex-guarded root list and an atomic switch
 * for openat2. A root must be declared before the opens it is to govern.
 */
#include "core/beneath.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace core {

namespace {

// Whether openat2 is tried (false once the kernel said it lacks it, or in tests).
std::atomic<bool>& openat2Enabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

// The declared roots: absolute, lexically clean, without a trailing slash.
struct Roots {
    std::mutex mu;
    std::vector<std::string> list;
};
Roots& declaredRoots() {
    static Roots roots;
    return roots;
}

// The absolute, lexically clean form of `path` ("." and ".." folded, no
// trailing slash), relative paths taken from the working directory.
std::string cleanAbsolute(const std::string& path) {
    // An empty path means the working directory. Folding works on the text, without looking at
    // links: "/w/a/../b/" becomes "/w/b/", and the loop below takes off the last slash, but leaves
    // "/" as it is.
    std::filesystem::path p(path.empty() ? "." : path);
    if (p.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec) p = cwd / p;
    }
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Strictly inside: a root is not inside itself. The slash test keeps siblings apart: "/w/ab/c"
// starts with "/w/a" but has 'b' at index 4, so it is outside. Root "/" needs its own case because
// it already ends in the slash tested for.
bool isInside(std::string_view path, std::string_view root) {
    if (root == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

Error symlinkError(std::string_view op, const std::string& path, const std::string& link) {
    return Error(std::string(op) + " " + path + ": " + link + " is a symbolic link", kSymlinkRefused);
}

Error outsideError(const std::string& path, const std::string& root) {
    return Error("open " + path + ": leads outside the project " + root, kOutsideProject);
}

// The components of `rel`, without empty and "." ones; false when one is "..".
bool splitComponents(std::string_view rel, std::vector<std::string>& out) {
    // For "a//./b/" this yields a and b, and an empty rel gives true with no parts. On ".." the
    // earlier parts are already in out, so callers must not use it after false.
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        const std::string_view part = rel.substr(pos, slash - pos);
        if (part == "..") return false;
        if (!part.empty() && part != ".") out.emplace_back(part);
        pos = slash + 1;
    }
    return true;
}

bool isLinkAt(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// After openat2 refused a symbolic link: which component it was, as a path
// under `root` (empty when none is found any more).
std::string findLink(int rootFd, const std::string& root, const std::vector<std::string>& parts) {
    // Checks "a", then "a/b", and so on, so the earlier parts were already seen not to be links
    // when fstatat passes through them. The first link on the way is the one reported.
    std::string prefix;
    for (const auto& part : parts) {
        if (!prefix.empty()) prefix += '/';
        prefix += part;
        struct stat st {};
        if (::fstatat(rootFd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
        if (S_ISLNK(st.st_mode)) return root + "/" + prefix;
    }
    return {};
}

std::string joinUnder(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
    std::string out = root;
    for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out;
}

UniqueFd openRootDir(const std::string& root) {
    // No O_NOFOLLOW here, as the root itself may be a link. O_PATH is enough for a descriptor that
    // serves as the base of *at calls.
    return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The result of one attempt: a descriptor, or errno and (for a refusal) the error.
struct Opened {
    // On success fd is valid and err is 0. When refused is set it carries the message, and callers
    // test it before fd and err.
    UniqueFd fd;
    int err = 0;
    std::optional<Error> refused;
};

Opened refusal(Error e) {
    Opened o;
    o.err = ELOOP;
    o.refused = std::move(e);
    return o;
}

Opened failure(int err) {
    Opened o;
    o.err = err;
    return o;
}

// Opens the components `parts` below `rootFd` one at a time with O_NOFOLLOW.
Opened walkOpen(int rootFd, const std::string& root, const std::vector<std::string>& parts, const std::string& shown,
                int flags, mode_t mode) {
    // Owns the directory reached so far; cur is its bare number, or the caller's rootFd at the
    // start. parts must not be empty, since the last one is opened separately.
    UniqueFd dir;
    int cur = rootFd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int e = errno;
            // With O_DIRECTORY a link fails just as a plain file does, so the entry is looked at
            // again to tell the two apart.
            if ((e == ENOTDIR || e == ELOOP) && isLinkAt(cur, parts[i]))
                return refusal(symlinkError("open", shown, joinUnder(root, parts, i + 1)));
            return failure(e);
        }
        dir.reset(next);
        cur = next;
    }
    const int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int e = errno;
        // A link as the last component shows up as ELOOP, as ENOTDIR with O_DIRECTORY, or as
        // EEXIST with O_CREAT | O_EXCL. An ordinary existing file also gives EEXIST and stays a
        // plain failure.
        if ((e == ELOOP || e == ENOTDIR || e == EEXIST) && isLinkAt(cur, parts.back()))
            return refusal(symlinkError("open", shown, joinUnder(root, parts, parts.size())));
        return failure(e);
    }
    return Opened{UniqueFd(fd), 0, std::nullopt};
}

Opened openBelow(const std::string& root, std::string_view rel, const std::string& shown, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!splitComponents(rel, parts)) return refusal(outsideError(shown, root));
    UniqueFd rootFd = openRootDir(root);
    if (!rootFd) return failure(errno);
    if (parts.empty()) {
        // rel names the root itself. Opening "." gives a new descriptor with the caller's flags;
        // the creation flags are dropped because the directory exists and open refuses O_CREAT on
        // a directory.
        const int fd = ::openat(rootFd.get(), ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
        return fd < 0 ? failure(errno) : Opened{UniqueFd(fd), 0, std::nullopt};
    }
    if (openat2Enabled().load(std::memory_order_relaxed)) {
        std::string clean;
        for (const auto& p : parts) clean += (clean.empty() ? "" : "/") + p;
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        // A mode is only allowed with a file being created (O_TMPFILE includes O_DIRECTORY's bit).
        how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
        // The kernel applies these rules during the lookup itself, so there is no gap between
        // checking a component and passing through it. An attempt to leave the root gives EXDEV.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = -1;
        for (int tries = 0; tries < 16; ++tries) {  // EAGAIN: a rename raced the lookup
            fd = ::syscall(SYS_openat2, rootFd.get(), clean.c_str(), &how, sizeof how);
            if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
        }
        if (fd >= 0) return Opened{UniqueFd(static_cast<int>(fd)), 0, std::nullopt};
        const int e = errno;
        // ENOSYS: the kernel lacks openat2; EPERM: a sandbox filters it.
        // Either way the walk below gives the answer.
        if (e == ENOSYS) {
            // Later calls go straight to the walk. EPERM leaves the switch on, so the next call
            // tries openat2 again.
            openat2Enabled().store(false, std::memory_order_relaxed);
        } else if (e != EPERM) {
            if (e == ELOOP || e == ENOTDIR || e == EEXIST) {
                // openat2 does not say which component it refused, so the path is searched
                // afterwards. If the link has gone meanwhile, the errno is reported instead.
                const std::string link = findLink(rootFd.get(), root, parts);
                if (!link.empty()) return refusal(symlinkError("open", shown, link));
            }
            if (e == EXDEV) return refusal(outsideError(shown, root));
            return failure(e);
        }
    }
    return walkOpen(rootFd.get(), root, parts, shown, flags, mode);
}

// Makes `rel` below `root` with mkdirat, one component at a time.
Result<UniqueFd> makeBelow(const std::string& root, std::string_view rel, const std::string& shown) {
    std::vector<std::string> parts;
    if (!splitComponents(rel, parts)) return fail(outsideError(shown, root));
    UniqueFd cur = openRootDir(root);
    if (!cur) return fail(errnoError("mkdir", root, errno));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        // EEXIST is accepted whatever has that name; the openat below decides whether it is a real
        // directory. A link to a directory fails there because of O_NOFOLLOW.
        if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(errnoError("mkdir", joinUnder(root, parts, i + 1), errno));
        const int next = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int e = errno;
            if (isLinkAt(cur.get(), name)) return fail(symlinkError("mkdir", shown, joinUnder(root, parts, i + 1)));
            return fail(errnoError("mkdir", joinUnder(root, parts, i + 1), e == ELOOP ? ENOTDIR : e));
        }
        // The next step starts from the directory just opened, not from a path, so replacing a
        // parent with a link meanwhile does not divert it.
        cur.reset(next);
    }
    return cur;
}

// Creates `dir` and its parents with mkdir(2), following links as usual.
Status makeDirsPlain(const std::string& dir) {
    std::filesystem::path cur;
    for (const auto& part : std::filesystem::path(dir)) {
        cur /= part;
        if (cur.empty() || part == "/") continue;
        if (::mkdir(cur.c_str(), 0755) != 0) {
            if (errno == EEXIST) {
                // stat follows links, so a link to a directory passes for a directory here, unlike
                // in makeBelow.
                struct stat st {};
                if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return fail(errnoError("mkdir", cur.string(), ENOTDIR));
                continue;
            }
            return fail(errnoError("mkdir", cur.string(), errno));
        }
    }
    return {};
}

// Whether the open descriptor `fd` names a file inside `root` (after every link).
bool openedInside(int fd, const std::string& path, const std::string& root) {
    // The target below has its links resolved, so the root must too; otherwise a project reached
    // through a link would seem to lie elsewhere.
    const std::string realRoot = realPath(root);
    if (realRoot.empty()) return true;  // the root itself went away: nothing to compare with
    char buf[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // Asks the kernel for the name of the open descriptor, so the answer concerns the file really
    // opened. readlink adds no terminator, hence the length from n; if it fails, the path is
    // resolved instead.
    const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
    std::string target = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : realPath(path);
    if (target.empty()) return true;
    return target == realRoot || isInside(target, realRoot);
}

}  // namespace

void declareProjectRoot(const std::string& root) {
    // Keeps the root as spelled and, if different, with its links resolved, so files match by
    // either spelling: with "/home/p" linked to "/data/p", both are listed. A root that does not
    // exist yet gives the first form alone.
    std::vector<std::string> forms{cleanAbsolute(root)};
    if (std::string real = realPath(root); !real.empty() && real != forms.front()) forms.push_back(real);
    Roots& roots = declaredRoots();
    std::lock_guard lock(roots.mu);
    for (auto& f : forms)
        if (std::find(roots.list.begin(), roots.list.end(), f) == roots.list.end()) roots.list.push_back(std::move(f));
}

std::optional<BelowRoot> findBelowRoot(const std::string& path) {
    Roots& roots = declaredRoots();
    {
        std::lock_guard lock(roots.mu);
        if (roots.list.empty()) return std::nullopt;
    }
    const std::string abs = cleanAbsolute(path);
    std::lock_guard lock(roots.mu);
    // The longest match is the innermost root. With "/w/a" and "/w/a/b" declared, "/w/a/b/d.json"
    // picks "/w/a/b" (6 characters), so skip is 7 and rel is "d.json". best points into the list,
    // so its string is copied while the lock is held.
    const std::string* best = nullptr;
    for (const auto& r : roots.list)
        if (isInside(abs, r) && (!best || r.size() > best->size())) best = &r;
    if (!best) return std::nullopt;
    const std::size_t skip = *best == "/" ? 1 : best->size() + 1;
    return BelowRoot{*best, abs.substr(skip)};
}

Result<UniqueFd> openBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode) {
    const std::string shown = root + "/" + std::string(rel);
    Opened o = openBelow(root, rel, shown, flags, mode);
    if (o.refused) return fail(std::move(*o.refused));
    if (!o.fd) return fail(errnoError("open", shown, o.err));
    return std::move(o.fd);
}

Result<UniqueFd> makeDirsBeneath(const std::string& root, std::string_view rel) {
    return makeBelow(root, rel, root + "/" + std::string(rel));
}

Result<UniqueFd> openForWrite(const std::string& path, int flags, mode_t mode, int* sysErr) {
    // Cleared first, because a refusal returns below without setting it.
    if (sysErr) *sysErr = 0;
    if (auto below = findBelowRoot(path)) {
        Opened o = openBelow(below->root, below->rel, path, flags, mode);
        if (o.refused) return fail(std::move(*o.refused));
        if (!o.fd) {
            if (sysErr) *sysErr = o.err;
            return fail(errnoError("open", path, o.err));
        }
        return std::move(o.fd);
    }
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        if (sysErr) *sysErr = errno;
        return fail(errnoError("open", path, errno));
    }
    return UniqueFd(fd);
}

Result<UniqueFd> openForRead(const std::string& path, int extraFlags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
    if (fd < 0) return fail(errnoError("open", path, errno));
    UniqueFd owned(fd);
    // Checked after opening, on the descriptor, so a link swapped in between cannot make the check
    // and the read concern different files. owned closes fd when the check refuses.
    if (auto below = findBelowRoot(path); below && !openedInside(fd, path, below->root))
        return fail(outsideError(path, below->root));
    return owned;
}

Result<UniqueFd> openDirectory(const std::string& dir) {
    if (auto below = findBelowRoot(dir)) {
        Opened o = openBelow(below->root, below->rel, dir, O_PATH | O_DIRECTORY, 0);
        if (o.refused) return fail(std::move(*o.refused));
        if (!o.fd) return fail(errnoError("open", dir, o.err));
        return std::move(o.fd);
    }
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError("open", dir, errno));
    return UniqueFd(fd);
}

Status makeDirectories(const std::string& dir) {
    auto below = findBelowRoot(dir);
    if (!below) return makeDirsPlain(dir);
    // The root and the directories above it may be links, so they are made the plain way first;
    // makeBelow needs an existing root to open.
    if (auto st = makeDirsPlain(below->root); !st) return st;
    auto made = makeBelow(below->root, below->rel, dir);
    if (!made) return fail(made.error());
    return {};
}

void useOpenat2(bool enabled) { openat2Enabled().store(enabled, std::memory_order_relaxed); }

}  // namespace core
