/*
 * Reads a file in large blocks and hands out its lines as views into one buffer. The bytes from
 * begin_ to end_ are read but not yet returned, and scan_ marks how far the search for a newline
 * has got, so next() calls fill() only when no complete line is left. fill() moves the unread
 * bytes to the front, which is why a returned line lasts only until the next call.
 */
#include "signals/line_scanner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signals {

namespace {
constexpr std::size_t kInitialBuffer = 1 << 20;
constexpr std::size_t kPadding = 64;  // spare bytes after the data for parsers that read ahead
}  // namespace

core::Result<LineScanner> LineScanner::open(const std::string& path, std::size_t maxLine) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        core::Error e = core::errnoError("open", path, errno);
        if (errno == ENOENT) e = core::Error(e.message(), kFileMissing);
        return core::fail(std::move(e));
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return LineScanner(fd, path, maxLine);
}

LineScanner::LineScanner(int fd, std::string path, std::size_t maxLine)
    : fd_(fd), path_(std::move(path)), maxLine_(maxLine) {
    cap_ = kInitialBuffer;
    // With a limit the buffer holds at least one line of the allowed length, so fill() never has
    // to grow it.
    if (maxLine_ != kNoLimit && maxLine_ > cap_) cap_ = maxLine_;
    buf_.reset(new char[cap_ + kPadding]);
}

LineScanner::LineScanner(LineScanner&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), maxLine_(o.maxLine_), buf_(std::move(o.buf_)), cap_(o.cap_),
      begin_(o.begin_), end_(o.end_), scan_(o.scan_), eof_(o.eof_), skipping_(o.skipping_), lineNo_(o.lineNo_),
      error_(std::move(o.error_)) {
    // The moved-from object must not close the descriptor that now belongs to this one.
    o.fd_ = -1;
}

LineScanner::~LineScanner() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineScanner::fill() {
    // Keep the unread bytes, moved to the front; grow only for an unlimited line.
    if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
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
        ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = core::errnoError("read", path_, errno);
            return false;
        }
        // The end of the file also returns false, but without an error; next() tells the two apart
        // by error_.
        if (n == 0) eof_ = true;
        end_ += static_cast<std::size_t>(n);
        return n > 0;
    }
}

bool LineScanner::next(std::string_view& line, bool& tooLong) {
    if (error_) return false;
    for (;;) {
        const char* base = buf_.get();
        const void* nlp = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
        if (nlp) {
            const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(nlp) - base);
            // The newline counts towards the limit: with maxLine_ 10, nine bytes and a newline
            // pass, ten bytes and a newline do not. When skipping_ is set, this newline merely
            // ends a line whose start was already dropped.
            tooLong = skipping_ || (maxLine_ != kNoLimit && nl - begin_ + 1 > maxLine_);
            line = tooLong ? std::string_view() : std::string_view(base + begin_, nl - begin_);
            skipping_ = false;
            begin_ = scan_ = nl + 1;
            ++lineNo_;
            return true;
        }
        // Everything up to end_ has been searched, so after the next read only the new bytes are
        // looked at.
        scan_ = end_;
        if (maxLine_ != kNoLimit && end_ - begin_ >= maxLine_) {
            // No newline within the limit: drop what we have and skip to the next one.
            skipping_ = true;
            begin_ = scan_ = end_ = 0;
        }
        if (eof_) {
            // Nothing is left over, so a file ending in a newline yields no extra empty line.
            if (!skipping_ && begin_ == end_) return false;
            tooLong = skipping_;
            line = tooLong ? std::string_view() : std::string_view(base + begin_, end_ - begin_);
            skipping_ = false;
            begin_ = scan_ = end_;
            ++lineNo_;
            return true;
        }
        if (!fill() && error_) return false;
    }
}

}  // namespace signals
