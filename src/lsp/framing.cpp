/*
 * Reads and writes messages framed by a Content-Length header and a blank line over file
 * descriptors. The reader appends input to one buffer and moves an offset through it; header
 * lines, bodies and skipped bytes all advance that offset, and more is read when the buffer runs
 * short. A bad frame is reported as Broken with a problem text, after which the caller can ask for
 * the next one, while End means the input is over. The writer sends whole frames under a lock.
 */
#include "lsp/framing.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <unistd.h>

namespace lsp {

namespace {

constexpr std::string_view kLengthHeader = "content-length";

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Where "content-length:" starts in `s` (any case), or npos.
std::size_t findLengthHeader(std::string_view s) {
    // The bound is strict because a colon must still follow the name.
    for (std::size_t i = 0; i + kLengthHeader.size() < s.size(); ++i)
        if (equalsNoCase(s.substr(i, kLengthHeader.size()), kLengthHeader) && s[i + kLengthHeader.size()] == ':')
            return i;
    return std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// End of input and read errors both set eof_, and later calls fail at once. The buffer is
// compacted here, which resets at_, so an offset taken before a call may no longer hold after it.
bool FrameReader::fill() {
    if (eof_) return false;
    // Waiting until half the buffer is used up keeps the cost of moving the rest in proportion to
    // the bytes read.
    if (at_ > 0 && at_ >= buf_.size() / 2) {
        buf_.erase(0, at_);
        at_ = 0;
    }
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buf_.append(chunk, std::size_t(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        eof_ = true;
        return false;
    }
}

// Sets start to the line's offset in the buffer, so that next can go back into the line. An
// overlong line comes back empty with tooLong set.
bool FrameReader::headerLine(std::string& line, bool& tooLong, std::size_t& start) {
    tooLong = false;
    line.clear();
    for (;;) {
        const std::size_t nl = buf_.find('\n', at_);
        if (nl != std::string::npos) {
            std::string_view l(buf_.data() + at_, nl - at_);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (!tooLong) line.assign(l);
            start = at_;
            at_ = nl + 1;
            return true;
        }
        if (buf_.size() - at_ > kMaxHeaderLine) {
            // Keep the last bytes: they may be the start of the next header.
            tooLong = true;
            at_ = buf_.size() - kLengthHeader.size();
        }
        if (!fill()) return false;
    }
}

FrameReader::Status FrameReader::next(std::string& body, std::string& problem) {
    body.clear();
    problem.clear();
    std::optional<std::size_t> length;
    bool sawHeader = false;
    std::string line;
    for (;;) {
        std::size_t lineAt = 0;
        bool tooLong = false;
        if (!headerLine(line, tooLong, lineAt)) return Status::End;
        // Reading goes on to the blank line, so the rest of the broken header is not taken for new
        // messages.
        if (tooLong) {
            problem = "header line too long";
            sawHeader = true;
            continue;
        }
        if (line.empty()) {
            if (!sawHeader) continue;  // blank lines between messages
            break;
        }
        const std::size_t colon = line.find(':');
        const std::string_view name = colon == std::string::npos ? std::string_view() : trim(std::string_view(line).substr(0, colon));
        const bool plainName = !name.empty() && name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::string_view::npos;
        if (!plainName) {
            // Not a header: stray bytes (a message sent without its header, the
            // rest of a broken one). A header glued to its end starts the next frame.
            const std::size_t h = findLengthHeader(line);
            // For {"a":1}Content-Length: 20 the header is found at 7 and reading resumes there.
            // Requiring h > 0 means the offset always moves past some bytes, so the same line
            // cannot come back forever.
            if (h != std::string_view::npos && h > 0) at_ = lineAt + h;
            problem = "bytes outside a message";
            return Status::Broken;
        }
        sawHeader = true;
        if (!equalsNoCase(name, kLengthHeader)) continue;  // Content-Type and others
        const std::string_view v = trim(std::string_view(line).substr(colon + 1));
        std::size_t n = 0;
        // The whole value has to be a number: "12x" leaves end short and is rejected. Of several
        // valid headers the last one counts, but an invalid one spoils the frame.
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size()) problem = "invalid Content-Length";
        else length = n;
    }
    if (!problem.empty()) return Status::Broken;
    if (!length) {
        problem = "missing Content-Length";
        return Status::Broken;
    }
    if (*length > maxBody_) {
        // Skip the body without holding it.
        std::size_t left = *length;
        // The buffer is refilled once it is used up, and fill then drops the consumed bytes, so
        // memory stays small whatever the length.
        while (left > 0) {
            if (at_ == buf_.size() && !fill()) return Status::End;
            const std::size_t take = std::min(left, buf_.size() - at_);
            at_ += take;
            left -= take;
        }
        problem = "message too large (" + std::to_string(*length) + " bytes)";
        return Status::Broken;
    }
    while (buf_.size() - at_ < *length)
        if (!fill()) return Status::End;
    body.assign(buf_, at_, *length);
    at_ += *length;
    return Status::Message;
}

bool FrameWriter::write(std::string_view body) {
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    frame.append(body);
    // The lock covers the whole loop, since one frame may take several writes and another thread's
    // bytes must not land in between.
    std::lock_guard lock(mu_);
    if (failed_) return false;
    std::size_t at = 0;
    while (at < frame.size()) {
        const ssize_t n = ::write(fd_, frame.data() + at, frame.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // The failure is remembered because part of a frame may already be out, and a later frame
        // would be read as the rest of its body.
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        at += std::size_t(n);
    }
    return true;
}

}  // namespace lsp
