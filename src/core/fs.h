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
// A file written in pieces and then put in place atomically: the pieces go to a
// temporary file beside `path`; commit() syncs it and renames it over `path`.
// Destroying an uncommitted AtomicFile removes the temporary file, so a failed
// or abandoned write leaves the old file as it was. Used for large records that
// are encoded in chunks rather than held whole in memory.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::string& path);
    AtomicFile(AtomicFile&& o) noexcept : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(o.fd_) { o.fd_ = -1; }
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    Status write(std::string_view data);
    Status commit();

private:
    AtomicFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    std::string path_, tmp_;
    int fd_ = -1;
    std::optional<Error> failed_;  // the first write error; commit() reports it
};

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
