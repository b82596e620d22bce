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
#include "core/jsonl.h"  // LineReader and LogAppender, the line-file reader and appender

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
//
// Temporaries are named "<name>.tmp-<random>" and locked (flock) by their
// writer until it is done; create() removes the unlocked temporaries of the
// same record, which a killed writer left behind.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::string& path);
    AtomicFile(AtomicFile&& o) noexcept : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(o.fd_) { o.fd_ = -1; }
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    Status write(std::string_view data);
    // Starts writing what was written so far to the disk without waiting for
    // it, so that the sync in commit() has less left to wait for. Only a hint:
    // commit() still syncs everything.
    void startSync();
    Status commit();

private:
    AtomicFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    std::string path_, tmp_;
    int fd_ = -1;
    std::optional<Error> failed_;  // the first write error; commit() reports it
};

// Appends `data` (whole lines, ending in "\n") to a line file through
// LogAppender: under the file's lock, after the newline its end lacks, in one
// write, undone when it fails. Creates the file 0644.
Status appendFile(const std::string& path, std::string_view data);
// Creates `dir` and its parents with 0755.
Status makeDirs(const std::string& dir);

bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

// An advisory exclusive lock (flock) held for the object's lifetime on an open
// descriptor of `path` (created if missing; read-only when the file can only be
// read). A path that is not a regular file is refused ("not a regular file").
// Used to make check-then-write sequences on shared files atomic across processes.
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

std::string_view trimSpace(std::string_view s);

}  // namespace core
