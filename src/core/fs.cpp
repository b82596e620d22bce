#include "core/fs.h"

#include <cctype>
#include <cerrno>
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
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("write", path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError("open", path, errno));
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
    char suffix[9];
    std::uint32_t r = 0;
    randomBytes(&r, sizeof r);
    std::snprintf(suffix, sizeof suffix, "%08x", r);
    std::string tmp = path + ".tmp-" + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errnoError("open", tmp, errno));
    return AtomicFile(path, std::move(tmp), fd);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(tmp_.c_str());
    }
}

Status AtomicFile::write(std::string_view data) {
    if (failed_) return fail(*failed_);
    auto st = writeAll(fd_, data, tmp_);
    if (!st) failed_ = st.error();
    return st;
}

Status AtomicFile::commit() {
    if (failed_) return fail(*failed_);
    Status st;
    if (::fsync(fd_) != 0) st = fail(errnoError("sync", tmp_, errno));
    if (::close(fd_) != 0 && st) st = fail(errnoError("close", tmp_, errno));
    fd_ = -1;
    if (st && ::rename(tmp_.c_str(), path_.c_str()) != 0) st = fail(errnoError("rename", path_, errno));
    if (!st) ::unlink(tmp_.c_str());
    return st;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
    auto file = AtomicFile::create(path);
    if (!file) return fail(file.error());
    if (auto st = file->write(data); !st) return st;
    return file->commit();
}

Status appendFile(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errnoError("open", path, errno));
    auto st = writeAll(fd, data, path);
    if (::close(fd) != 0 && st) st = fail(errnoError("close", path, errno));
    return st;
}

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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errnoError("open", path, errno));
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

Result<LineReader> LineReader::open(const std::string& path, std::size_t maxLine) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError("open", path, errno));
    return LineReader(fd, maxLine);
}

LineReader::LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) { buf_.reserve(1 << 16); }

LineReader::LineReader(LineReader&& o) noexcept
    : fd_(o.fd_), maxLine_(o.maxLine_), buf_(std::move(o.buf_)), pos_(o.pos_), eof_(o.eof_), lineNo_(o.lineNo_),
      error_(std::move(o.error_)) {
    o.fd_ = -1;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t old = buf_.size();
    constexpr std::size_t kChunk = 1 << 16;
    buf_.resize(old + kChunk);
    for (;;) {
        ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            buf_.resize(old);
            std::string text = std::strerror(e);
            if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            error_ = Error("read: " + text);
            return false;
        }
        buf_.resize(old + static_cast<std::size_t>(n));
        if (n == 0) eof_ = true;
        return n > 0;
    }
}

bool LineReader::next(std::string_view& line) {
    if (error_) return false;
    std::size_t scanFrom = pos_;
    for (;;) {
        const std::size_t nl = buf_.find('\n', scanFrom);
        if (nl != std::string::npos) {
            // A line and its newline must fit in maxLine bytes.
            if (nl - pos_ + 1 > maxLine_) {
                error_ = Error("bufio.Scanner: token too long");
                return false;
            }
            line = std::string_view(buf_).substr(pos_, nl - pos_);
            pos_ = nl + 1;
            ++lineNo_;
            return true;
        }
        const std::size_t pending = buf_.size() - pos_;
        if (pending >= maxLine_) {
            error_ = Error("bufio.Scanner: token too long");
            return false;
        }
        if (eof_) {
            if (pending == 0) return false;
            line = std::string_view(buf_).substr(pos_);
            pos_ = buf_.size();
            ++lineNo_;
            return true;
        }
        if (!fill() && error_) return false;
        scanFrom = pending;  // fill() moved the unread bytes to the front
    }
}

std::string_view trimSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace core
