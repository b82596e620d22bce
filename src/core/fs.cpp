#include "core/fs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/beneath.h"
#include "core/ids.h"
#include "core/try.h"

namespace core {

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const auto n = writeOnce(fd, data.data(), data.size());
        if (n < 0) return fail(errnoError("write", path, errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Opens `path` without blocking on a FIFO and refuses anything that is neither
// a regular file nor (when `dirOk`) a directory. The descriptor is blocking.
// Opens for writing and locking go through openForWrite, reads through
// openForRead (beneath.h).
enum class Access { Read, Write };
Result<UniqueFd> openChecked(const std::string& path, int flags, bool dirOk, Access access, mode_t mode = 0644) {
    const bool writes = access == Access::Write;
    auto opened = writes ? openForWrite(path, flags | O_NONBLOCK, mode) : openForRead(path, flags | O_NONBLOCK);
    if (!opened) return fail(opened.error());
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (dirOk && S_ISDIR(st.st_mode))))
        return fail(Error("open " + path + ": not a regular file", kNotRegular));
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return opened;
}

// The name part of a path and its directory ("." when there is none).
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether `entry` has the form of a temporary: "<name>.tmp-" and 8 hex digits.
bool isTemporaryName(std::string_view entry) {
    const auto at = entry.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0 || entry.size() != at + 5 + 8) return false;
    return entry.substr(at + 5).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the temporaries in the directory `dirFd` that no writer holds (their
// writer was killed before it could rename or remove them): those of the
// record `name`, or every one when `name` is empty. A live writer keeps its
// temporary locked, so it is never taken.
void removeStaleTemporaries(int dirFd, const std::string& name, const std::string& own) {
    const std::string prefix = name + ".tmp-";
    UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd) return;
    DIR* d = ::fdopendir(listFd.get());
    if (!d) return;
    (void)listFd.release();  // the listing owns it now; closedir closes it
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (!isTemporaryName(entry) || (!name.empty() && !entry.starts_with(prefix)) || entry == own) continue;
        const UniqueFd fd(::openat(dirFd, entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (!fd) continue;
        struct stat byFd {}, byName {};
        // Only an unlocked regular file that is still the one under that name.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &byFd) == 0 && S_ISREG(byFd.st_mode) &&
            ::fstatat(dirFd, entry.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && byName.st_ino == byFd.st_ino &&
            byName.st_dev == byFd.st_dev)
            ::unlinkat(dirFd, entry.c_str(), 0);
    }
    ::closedir(d);
}

}  // namespace

Error tooLargeError(const std::string& path, std::size_t limit, std::optional<std::uint64_t> size) {
    std::string text = limit % (1 << 20) == 0   ? std::to_string(limit >> 20) + " MiB"
                       : limit % (1 << 10) == 0 ? std::to_string(limit >> 10) + " KiB"
                                                : std::to_string(limit) + " bytes";
    std::string msg = "read " + path + ": file exceeds the " + text + " limit";
    if (size) msg += " (" + std::to_string(*size) + " bytes)";
    return Error(std::move(msg), kTooLarge);
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
    auto opened = openChecked(path, O_RDONLY, true, Access::Read);
    if (!opened) return fail(opened.error());
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(errnoError("read", path, EISDIR));
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit)
        return fail(tooLargeError(path, limit, static_cast<std::uint64_t>(st.st_size)));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        // One byte past the limit is enough to know a growing file went over it.
        const std::size_t want = std::min(sizeof buf, limit - out.size() + 1);
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("read", path, errno));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) return fail(tooLargeError(path, limit, std::nullopt));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<AtomicFile> AtomicFile::create(const std::string& path) {
    auto [dir, name] = splitPath(path);
    auto dirFd = openDirectory(dir);
    if (!dirFd) {
        const Error& e = dirFd.error();
        // A refused link is reported for the record, not for its directory.
        if ((e.is(kSymlinkRefused) || e.is(kOutsideProject)) && e.message().starts_with("open " + dir + ": "))
            return fail(Error("open " + path + e.message().substr(5 + dir.size()), e.code()));
        return fail(e);
    }
    // Below a project root the record itself must not be a link either: the
    // rename would put the record where the link was, not where it led.
    if (findBelowRoot(path)) {
        struct stat st {};
        if (::fstatat(dirFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return fail(Error("open " + path + ": " + path + " is a symbolic link", kSymlinkRefused));
    }
    for (;;) {
        char suffix[9];
        std::uint32_t r = 0;
        randomBytes(&r, sizeof r);
        std::snprintf(suffix, sizeof suffix, "%08x", r);
        std::string tmpName = name + ".tmp-" + suffix;
        std::string tmp = path + ".tmp-" + suffix;
        UniqueFd fd(::openat(dirFd->get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) return fail(errnoError("open", tmp, errno));
        // Held until the file is renamed or removed: it marks the temporary as in use.
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        // Between open and flock another writer may have taken the new file
        // for a stale one and removed it; then start again with a new name.
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && st.st_nlink == 0) continue;
        removeStaleTemporaries(dirFd->get(), name, tmpName);
        return AtomicFile(path, std::move(tmp), std::move(*dirFd), std::move(name), std::move(tmpName), std::move(fd));
    }
}

AtomicFile::~AtomicFile() {
    // Not committed: the temporary goes, still locked (fd_ closes after).
    if (fd_) ::unlinkat(dir_.get(), tmpName_.c_str(), 0);
}

Status AtomicFile::write(std::string_view data) {
    if (failed_) return fail(*failed_);
    auto st = writeAll(fd_.get(), data, tmp_);
    if (!st) failed_ = st.error();
    return st;
}

void AtomicFile::startSync() {
#ifdef SYNC_FILE_RANGE_WRITE
    if (fd_ && !failed_) (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Status AtomicFile::commit() {
    if (failed_) return fail(*failed_);
    Status st;
    if (::fsync(fd_.get()) != 0) st = fail(errnoError("sync", tmp_, errno));
    // A replaced record keeps its permission bits (a private info.json stays private).
    struct stat old {};
    if (st && ::fstatat(dir_.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(fd_.get(), old.st_mode & 0777) != 0)
        st = fail(errnoError("chmod", tmp_, errno));
    // Renamed (or removed) while still locked, so no one takes it for stale.
    if (st && ::renameat(dir_.get(), tmpName_.c_str(), dir_.get(), name_.c_str()) != 0)
        st = fail(errnoError("rename", path_, errno));
    if (!st) ::unlinkat(dir_.get(), tmpName_.c_str(), 0);
    if (fd_.close() != 0 && st) st = fail(errnoError("close", path_, errno));
    return st;
}

void removeStaleTemporaries(const std::string& dir) {
    if (auto dirFd = openDirectory(dir)) removeStaleTemporaries(dirFd->get(), "", "");
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
    AtomicFile file = TRY(AtomicFile::create(path));
    TRY(file.write(data));
    return file.commit();
}

Status appendFile(const std::string& path, std::string_view data) { return appendRecord(path, data); }

Status makeDirs(const std::string& dir) { return makeDirectories(dir); }

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<FileLock> FileLock::acquire(const std::string& path) {
    auto opened = openChecked(path, O_RDWR | O_CREAT, false, Access::Write);
    if (!opened && (opened.error().is("permission") || opened.error().message().ends_with("read-only file system")))
        // flock works on any descriptor
        if (auto readOnly = openChecked(path, O_RDONLY, false, Access::Write)) opened = std::move(readOnly);
    if (!opened) return fail(opened.error());
    const int fd = opened->get();
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("lock", path, errno));
    }
    return FileLock(std::move(*opened));
}

std::string_view trimSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace core
