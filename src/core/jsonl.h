// Line files (JSON Lines logs): one reader and one appender for every log of
// the product (signals, events, story state, snapshots, journals, registries).
//
// LineReader streams a file through one buffer, so memory stays flat however
// large the file grows. What happens at a line longer than the limit is the
// caller's explicit choice (LongLines): stop quietly, skip it, or fail.
//
// LogAppender appends records under an advisory flock on the log itself:
//  - before the first record it makes sure the file ends with a newline, so a
//    writer that crashed mid-line never costs the next record;
//  - each record (and that newline, when needed) goes out in one write(2) on an
//    O_APPEND descriptor, so concurrent writers never interleave half lines;
//  - a failed or short write cuts the file back to its previous length before
//    the error is reported, so no half record stays behind;
//  - a path that is not a regular file (a FIFO, a link to a device) is refused
//    rather than blocking or reading forever.
// Files are created 0644.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace core {

// Error code of LineReader::open when the file does not exist.
inline constexpr std::string_view kFileMissing = "file_missing";
// Error code for a path that exists but is not a regular file (or directory, for readers).
inline constexpr std::string_view kNotRegular = "not_regular";

// What a LineReader does at a line longer than its limit.
enum class LongLines {
    Stop,  // reading ends there without an error, as at the end of the file
    Skip,  // the line is passed over (counted in skippedLines()) and reading goes on
    Fail,  // reading ends with the error "line N: longer than 64 KiB"
};

class LineReader {
public:
    static constexpr std::size_t kDefaultMaxLine = 64 * 1024;
    static constexpr std::size_t kNoLimit = 0;
    // Bytes that stay readable after every returned line, for parsers that read ahead.
    static constexpr std::size_t kPadding = 64;

    // Opens `path`. A missing file fails with code kFileMissing; a FIFO, device
    // or socket with "open <path>: not a regular file" (code kNotRegular). A
    // directory opens, and its first read fails with "read <path>: is a directory".
    // `maxLine` counts a line's bytes and its newline (kNoLimit: no limit).
    [[nodiscard]] static Result<LineReader> open(const std::string& path, LongLines policy,
                                                 std::size_t maxLine = kDefaultMaxLine);
    // The same with LongLines::Fail.
    [[nodiscard]] static Result<LineReader> open(const std::string& path, std::size_t maxLine = kDefaultMaxLine);

    LineReader(LineReader&& o) noexcept;
    LineReader& operator=(LineReader&&) = delete;
    ~LineReader();

    // The next line (valid until the next call, without its "\n"; a trailing "\r"
    // stays for callers to trim); false at the end, at a long line under Stop, or
    // on an error (then error() is set). The last line may lack its newline.
    bool next(std::string_view& line);
    const std::optional<Error>& error() const { return error_; }
    // Number of the line last returned or refused, counting from 1 (blank and
    // skipped lines included).
    std::size_t lineNumber() const { return lineNo_; }
    // Byte offset in the file of the line last returned.
    std::size_t lineOffset() const { return lineOffset_; }
    // Lines passed over under LongLines::Skip; under Stop, whether reading stopped at one.
    std::size_t skippedLines() const { return skipped_; }
    bool stoppedAtLongLine() const { return stopped_; }

private:
    LineReader(UniqueFd fd, std::string path, LongLines policy, std::size_t maxLine);
    bool fill();
    bool longLine();  // applies the policy; true when reading goes on

    UniqueFd fd_;
    std::string path_;
    LongLines policy_;
    std::size_t maxLine_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t begin_ = 0, end_ = 0, scan_ = 0;
    std::size_t fileOffset_ = 0;  // file offset of buf_[0]
    bool eof_ = false;
    bool skipping_ = false;  // inside a long line, discarding its bytes
    bool stopped_ = false;
    std::size_t lineNo_ = 0, lineOffset_ = 0, skipped_ = 0;
    std::optional<Error> error_;
};

// Text for a line over `maxLine` bytes: "line 3: longer than 64 KiB".
std::string longLineText(std::size_t lineNo, std::size_t maxLine);

// The log's lock and its appends. The lock (an exclusive flock) is held from
// lock() until the object is destroyed, so a check of the log and the appends
// that depend on it are atomic across processes that use this type.
class LogAppender {
public:
    // Locks `path`, creating it (0644) when it is missing. An existing log that
    // can only be read is locked through a read-only descriptor, so a caller
    // can check it and find that nothing needs writing. Errors (code kNotRegular
    // for a FIFO or device): "open <path>: <reason>", "lock <path>: <reason>".
    [[nodiscard]] static Result<LogAppender> lock(const std::string& path);

    LogAppender(LogAppender&& o) noexcept;
    LogAppender& operator=(LogAppender&&) = delete;
    ~LogAppender();

    // Appends `record` (one or more whole lines, each ending in "\n") in one
    // write, first adding the newline the file lacks at its end. A failed or
    // short write is undone (the file is cut back to its old length). Errors:
    // "open <path>: <reason>" (a log that cannot be written),
    // "write <path>: <reason>".
    [[nodiscard]] Status append(std::string_view record);

    // Whether an append failed to open the log for writing (as opposed to the write).
    static bool isOpenError(const Error& e);

    const std::string& path() const { return path_; }

private:
    LogAppender(std::string path, UniqueFd fd, bool writable, int openErrno)
        : path_(std::move(path)), fd_(std::move(fd)), writable_(writable), openErrno_(openErrno) {}
    std::string path_;
    UniqueFd fd_;
    bool writable_ = false;
    int openErrno_ = 0;  // why the log could not be opened for writing
};

// Locks the log, appends `record`, unlocks. Errors as LogAppender.
[[nodiscard]] Status appendRecord(const std::string& path, std::string_view record);

// One write(2) that retries on EINTR and turns the file size limit's SIGXFSZ
// into an EFBIG error (the signal would end the process). Returns the bytes
// written or -1 with errno set; a short count means the disk or limit is full.
std::ptrdiff_t writeOnce(int fd, const void* data, std::size_t size);

}  // namespace core
