#include "core/jsonl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/beneath.h"
#include "core/fs.h"
#include "core/try.h"

namespace core {

namespace {

constexpr std::size_t kMinBuffer = 64 * 1024;
constexpr std::size_t kMaxInitialBuffer = 1 << 20;

Error notRegular(const std::string& path) {
    return Error("open " + path + ": not a regular file", kNotRegular);
}

// Clears O_NONBLOCK (set on open so that a FIFO cannot block the open itself).
void makeBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

// ---- writing ----

std::ptrdiff_t writeOnce(int fd, const void* data, std::size_t size) {
    // A write past the file size limit raises SIGXFSZ, which would end the
    // process; block it on this thread, take it back if it came, and report
    // the write's EFBIG instead.
    sigset_t xfsz, old;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &xfsz, &old) == 0;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int e = errno;
    if (masked) {
        if (n < 0 && e == EFBIG && !sigismember(&old, SIGXFSZ)) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&xfsz, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    errno = e;
    return n;
}

// ---- LineReader ----

std::string longLineText(std::size_t lineNo, std::size_t maxLine) {
    std::string limit = maxLine % 1024 == 0 ? std::to_string(maxLine / 1024) + " KiB" : std::to_string(maxLine) + " bytes";
    return "line " + std::to_string(lineNo) + ": longer than " + limit;
}

Result<LineReader> LineReader::open(const std::string& path, std::size_t maxLine) {
    return open(path, LongLines::Fail, maxLine);
}

Result<LineReader> LineReader::open(const std::string& path, LongLines policy, std::size_t maxLine) {
    auto opened = openForRead(path, O_NONBLOCK);
    if (!opened) {
        Error err = opened.error();
        if (err.is("not_found")) err = Error(err.message(), kFileMissing);
        return fail(std::move(err));
    }
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errnoError("stat", path, errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(notRegular(path));
    makeBlocking(fd);
    if (S_ISREG(st.st_mode)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    LineReader r(std::move(*opened), path, policy, maxLine);
    // Size the buffer to the file: small logs need little, large ones read in big chunks.
    std::size_t cap = std::clamp(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, kMinBuffer, kMaxInitialBuffer);
    if (maxLine != kNoLimit && maxLine > cap) cap = maxLine;
    r.cap_ = cap;
    r.buf_.reset(new char[cap + kPadding]);
    return r;
}

LineReader::LineReader(UniqueFd fd, std::string path, LongLines policy, std::size_t maxLine)
    : fd_(std::move(fd)), path_(std::move(path)), policy_(policy), maxLine_(maxLine) {}

LineReader::LineReader(LineReader&&) noexcept = default;

LineReader::~LineReader() = default;

bool LineReader::fill() {
    // Keep the unread bytes, moved to the front; grow only for an unlimited line.
    if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        fileOffset_ += begin_;
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
    }
    if (end_ == cap_) {
        const std::size_t cap = cap_ * 2;
        std::unique_ptr<char[]> bigger(new char[cap + kPadding]);
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = cap;
    }
    for (;;) {
        ssize_t n = ::read(fd_.get(), buf_.get() + end_, cap_ - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errnoError("read", path_, errno);
            return false;
        }
        if (n == 0) eof_ = true;
        end_ += static_cast<std::size_t>(n);
        std::memset(buf_.get() + end_, 0, kPadding);
        return n > 0;
    }
}

bool LineReader::longLine() {
    switch (policy_) {
        case LongLines::Skip: ++skipped_; return true;
        case LongLines::Stop: stopped_ = true; return false;
        case LongLines::Fail: error_ = Error(longLineText(lineNo_, maxLine_)); return false;
    }
    return false;
}

bool LineReader::next(std::string_view& line) {
    if (error_ || stopped_ || !buf_) return false;
    for (;;) {
        char* base = buf_.get();
        const void* nlp = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
        if (nlp) {
            const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(nlp) - base);
            const bool tooLong = skipping_ || (maxLine_ != kNoLimit && nl - begin_ + 1 > maxLine_);
            const std::size_t start = begin_;
            skipping_ = false;
            begin_ = scan_ = nl + 1;
            ++lineNo_;
            if (tooLong) {
                if (longLine()) continue;
                return false;
            }
            lineOffset_ = fileOffset_ + start;
            line = std::string_view(base + start, nl - start);
            return true;
        }
        scan_ = end_;
        if (maxLine_ != kNoLimit && end_ - begin_ >= maxLine_) {
            // No newline within the limit: the line is too long.
            if (policy_ != LongLines::Skip) {
                ++lineNo_;
                return longLine();
            }
            // Drop what we have and pass over the rest of the line.
            skipping_ = true;
            fileOffset_ += end_;
            begin_ = scan_ = end_ = 0;
        }
        if (eof_) {
            if (!skipping_ && begin_ == end_) return false;
            ++lineNo_;
            const std::size_t start = begin_;
            begin_ = scan_ = end_;
            if (skipping_) {
                skipping_ = false;
                longLine();
                return false;
            }
            lineOffset_ = fileOffset_ + start;
            line = std::string_view(base + start, end_ - start);
            return true;
        }
        if (!fill() && error_) return false;
    }
}

// ---- LogAppender ----

Result<LogAppender> LogAppender::lock(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a peer; it is refused below.
    // A log that can only be read is still opened (read-only) to be locked.
    bool writable = true;
    int openErrno = 0;
    int err = 0;
    auto opened = openForWrite(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0644, &err);
    if (!opened && (err == EACCES || err == EROFS || err == EPERM)) {
        openErrno = err;
        opened = openForWrite(path, O_RDONLY | O_NONBLOCK);
        if (!opened) return fail(errnoError("open", path, openErrno));
        writable = false;
    }
    if (!opened) return fail(opened.error());
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(notRegular(path));
    makeBlocking(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("lock", path, errno));
    }
    return LogAppender(path, std::move(*opened), writable, openErrno);
}

LogAppender::LogAppender(LogAppender&&) noexcept = default;

// Closing the descriptor (fd_) releases the lock.
LogAppender::~LogAppender() = default;

bool LogAppender::isOpenError(const Error& e) { return e.message().starts_with("open "); }

Status LogAppender::append(std::string_view record) {
    if (!writable_) return fail(errnoError("open", path_, openErrno_));
    if (record.empty()) return {};
    // Every writer holds the lock, so the file's size now is where the record lands.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(errnoError("stat", path_, errno));
    const off_t size = st.st_size;
    std::string joined;
    std::string_view out = record;
    if (size > 0) {
        char last = '\n';
        ssize_t r;
        do {
            r = ::pread(fd_.get(), &last, 1, size - 1);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return fail(errnoError("read", path_, errno));
        if (r == 1 && last != '\n') {
            // An earlier writer stopped mid-line: end that line first so the
            // new record stands on its own.
            joined.reserve(record.size() + 1);
            joined.push_back('\n');
            joined.append(record);
            out = joined;
        }
    }
    const ssize_t n = writeOnce(fd_.get(), out.data(), out.size());
    if (n >= 0 && static_cast<std::size_t>(n) == out.size()) return {};
    const int e = errno;
    // Leave the log as it was: no half record for the next reader or writer.
    while (::ftruncate(fd_.get(), size) != 0 && errno == EINTR) {
    }
    if (n < 0) return fail(errnoError("write", path_, e));
    return fail(Error("write " + path_ + ": short write (" + std::to_string(n) + " of " + std::to_string(out.size()) +
                      " bytes; the disk may be full)"));
}

Status appendRecord(const std::string& path, std::string_view record) {
    return TRY(LogAppender::lock(path)).append(record);
}

}  // namespace core
