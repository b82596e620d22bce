#include "core/fs.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ids.h"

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
Result<int> openChecked(const std::string& path, int flags, bool dirOk, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return fail(errnoError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (dirOk && S_ISDIR(st.st_mode)))) {
        ::close(fd);
        return fail(Error("open " + path + ": not a regular file", kNotRegular));
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// The name part of a path and its directory ("." when there is none).
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Removes the temporaries "<name>.tmp-*" beside `path` that no writer holds
// (their writer was killed before it could rename or remove them). A live
// writer keeps its temporary locked, so it is never taken.
void removeStaleTemporaries(const std::string& path, const std::string& own) {
    const auto [dir, name] = splitPath(path);
    const std::string prefix = name + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view entry = e->d_name;
        if (!entry.starts_with(prefix)) continue;
        const std::string full = dir + "/" + std::string(entry);
        if (full == own) continue;
        const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat byFd {}, byName {};
        // Only an unlocked regular file that is still the one under that name.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &byFd) == 0 && S_ISREG(byFd.st_mode) &&
            ::lstat(full.c_str(), &byName) == 0 && byName.st_ino == byFd.st_ino && byName.st_dev == byFd.st_dev)
            ::unlink(full.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    auto opened = openChecked(path, O_RDONLY, true);
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(errnoError("read", path, EISDIR));
    }
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(errnoError("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<AtomicFile> AtomicFile::create(const std::string& path) {
    for (;;) {
        char suffix[9];
        std::uint32_t r = 0;
        randomBytes(&r, sizeof r);
        std::snprintf(suffix, sizeof suffix, "%08x", r);
        std::string tmp = path + ".tmp-" + suffix;
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return fail(errnoError("open", tmp, errno));
        // Held until the file is renamed or removed: it marks the temporary as in use.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Between open and flock another writer may have taken the new file
        // for a stale one and removed it; then start again with a new name.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        removeStaleTemporaries(path, tmp);
        return AtomicFile(path, std::move(tmp), fd);
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::unlink(tmp_.c_str());
        ::close(fd_);
    }
}

Status AtomicFile::write(std::string_view data) {
    if (failed_) return fail(*failed_);
    auto st = writeAll(fd_, data, tmp_);
    if (!st) failed_ = st.error();
    return st;
}

void AtomicFile::startSync() {
#ifdef SYNC_FILE_RANGE_WRITE
    if (fd_ >= 0 && !failed_) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Status AtomicFile::commit() {
    if (failed_) return fail(*failed_);
    Status st;
    if (::fsync(fd_) != 0) st = fail(errnoError("sync", tmp_, errno));
    // Renamed (or removed) while still locked, so no one takes it for stale.
    if (st && ::rename(tmp_.c_str(), path_.c_str()) != 0) st = fail(errnoError("rename", path_, errno));
    if (!st) ::unlink(tmp_.c_str());
    if (::close(fd_) != 0 && st) st = fail(errnoError("close", path_, errno));
    fd_ = -1;
    return st;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
    auto file = AtomicFile::create(path);
    if (!file) return fail(file.error());
    if (auto st = file->write(data); !st) return st;
    return file->commit();
}

Status appendFile(const std::string& path, std::string_view data) { return appendRecord(path, data); }

Status makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path p(dir);
    // create_directories uses 0777 & ~umask; set 0755 explicitly on what it made.
    std::filesystem::path cur;
    for (const auto& part : p) {
        cur /= part;
        if (cur.empty() || part == "/") continue;
        if (::mkdir(cur.c_str(), 0755) != 0) {
            if (errno == EEXIST) {
                if (!isDirectory(cur.string())) return fail(errnoError("mkdir", cur.string(), ENOTDIR));
                continue;
            }
            return fail(errnoError("mkdir", cur.string(), errno));
        }
    }
    return {};
}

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
    auto opened = openChecked(path, O_RDWR | O_CREAT, false);
    if (!opened && (opened.error().is("permission") || opened.error().message().ends_with("read-only file system")))
        if (auto readOnly = openChecked(path, O_RDONLY, false)) opened = readOnly;  // flock works on any descriptor
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(errnoError("lock", path, e));
    }
    return FileLock(fd);
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

std::string_view trimSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace core
