// File helpers with the system's writing rules:
//  - whole-file records are written to a temporary file beside the target and
//    renamed over it, so a crash leaves the old or the new file, never half;
//  - appends to a JSON Lines log write the record and its newline in one
//    write(2) on an O_APPEND descriptor, so concurrent writers never interleave;
//  - files are created 0644, directories 0755.
#pragma once

#include <cstdio>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// Reads a whole file. Errors read "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);
// Replaces `path` with `data` atomically (temporary file + fsync + rename).
Status writeFileAtomic(const std::string& path, std::string_view data);
// Appends `data` (which should end in "\n") in one write, creating the file 0644.
Status appendFile(const std::string& path, std::string_view data);
// Creates `dir` and its parents with 0755.
Status makeDirs(const std::string& dir);

bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

// An advisory exclusive lock (flock) held for the object's lifetime on an open
// descriptor of `path` (created if missing). Used to make check-then-append
// sequences on shared logs atomic across processes.
class FileLock {
public:
    static Result<FileLock> acquire(const std::string& path);
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();
    int fd() const { return fd_; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Reads a text file line by line without loading it whole. Lines are split at
// "\n" (a trailing "\r" is kept, callers trim); a line longer than `maxLine`
// bytes stops the read with "bufio.Scanner: token too long".
class LineReader {
public:
    static constexpr std::size_t kDefaultMaxLine = 64 * 1024;
    static Result<LineReader> open(const std::string& path, std::size_t maxLine = kDefaultMaxLine);
    LineReader(LineReader&& o) noexcept;
    LineReader& operator=(LineReader&&) = delete;
    ~LineReader();

    // Next line into `line`; false at the end or on error (then error() is set).
    bool next(std::string_view& line);
    const std::optional<Error>& error() const { return error_; }
    std::size_t lineNumber() const { return lineNo_; }

private:
    LineReader(int fd, std::size_t maxLine);
    bool fill();
    int fd_ = -1;
    std::size_t maxLine_;
    std::string buf_;
    std::size_t pos_ = 0;  // start of unread data in buf_
    bool eof_ = false;
    std::size_t lineNo_ = 0;
    std::optional<Error> error_;
};

std::string_view trimSpace(std::string_view s);

}  // namespace core
