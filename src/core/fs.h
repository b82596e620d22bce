// File helpers with the system's writing rules:
//  - below a declared project root nothing is reached through a symbolic link
//    (core/beneath.h): every helper here opens, creates and renames there
//    relative to the root without following one;
//  - whole-file records are written to a temporary file beside the target and
//    renamed over it, so a crash leaves the old or the new file, never half;
//  - appends to a JSON Lines log write the record and its newline in one
//    write(2) on an O_APPEND descriptor, so concurrent writers never interleave;
//  - files are created 0644, directories 0755.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "core/beneath.h"  // openForWrite and the other opens below a project root
#include "core/jsonl.h"  // LineReader and LogAppender, the line-file reader and appender

namespace core {

// Size limits of whole-file reads, by kind of file. A file is checked before it
// is read and the read stops at the limit, so neither a huge (or sparse) file
// nor one that grows while it is read costs more memory than its kind allows:
//  - kStoryFileLimit: the story (story/story.json, text.fountain), what is as
//    large as the story (the graph cache) and the feedback index, which grows
//    with the signals log; also the default;
//  - kRecordFileLimit: records that grow with the work done: run records and
//    per-entity analyses, the analysis summary, the media registry, the
//    composition;
//  - kSettingsFileLimit: small hand-kept settings: info.json, casting.json,
//    appearance.json, the daemon lock, the storage credentials.
inline constexpr std::size_t kStoryFileLimit = std::size_t{512} << 20;
inline constexpr std::size_t kRecordFileLimit = std::size_t{64} << 20;
inline constexpr std::size_t kSettingsFileLimit = std::size_t{1} << 20;
// Error code of a read refused by its size limit.
inline constexpr std::string_view kTooLarge = "too_large";
// "read <path>: file exceeds the <limit> limit (<size> bytes)"; without the
// size when the file grew past the limit while it was read.
Error tooLargeError(const std::string& path, std::size_t limit, std::optional<std::uint64_t> size);

// Reads a whole file of at most `limit` bytes. Errors read
// "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> readFile(const std::string& path, std::size_t limit = kStoryFileLimit);
// Replaces `path` with `data` atomically (temporary file + fsync + rename). A
// replaced file keeps its permission bits; a new one is 0644.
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
    AtomicFile(AtomicFile&&) noexcept = default;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    Status write(std::string_view data);
    // Starts writing what was written so far to the disk without waiting for
    // it, so that the sync in commit() has less left to wait for. Only a hint:
    // commit() still syncs everything.
    void startSync();
    Status commit();

private:
    AtomicFile(std::string path, std::string tmp, UniqueFd dir, std::string name, std::string tmpName, UniqueFd fd)
        : path_(std::move(path)), tmp_(std::move(tmp)), dir_(std::move(dir)), name_(std::move(name)),
          tmpName_(std::move(tmpName)), fd_(std::move(fd)) {}
    std::string path_, tmp_;  // the record's and the temporary's paths, for messages
    UniqueFd dir_;            // the directory both live in; every step works relative to it
    std::string name_, tmpName_;
    UniqueFd fd_;  // the temporary, locked; closed (unlocked) once renamed or removed
    std::optional<Error> failed_;  // the first write error; commit() reports it
};

// Removes from `dir` the temporaries of every record there that no writer
// holds any more: what writers killed mid-write left behind. Run at the start
// of work on a directory whose records are not all rewritten every time.
void removeStaleTemporaries(const std::string& dir);

// Appends `data` (whole lines, ending in "\n") to a line file through
// LogAppender: under the file's lock, after the newline its end lacks, in one
// write, undone when it fails. Creates the file 0644.
Status appendFile(const std::string& path, std::string_view data);
// Creates `dir` and its parents with 0755 (below a project root with mkdirat,
// refusing symbolic links).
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
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;
    int fd() const { return fd_.get(); }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing the descriptor releases the lock
};

std::string_view trimSpace(std::string_view s);

}  // namespace core
