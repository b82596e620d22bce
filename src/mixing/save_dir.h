// The directory of one table read or scene recording while it is saved.
//
// A save owns a new directory <parent>/<ms>/ (created exclusively) and holds
// an exclusive flock on the marker file ".saving" in it from the moment the
// directory exists until its manifest is in place. A directory under the
// parent without a manifest is an incomplete save: the next save under the
// same parent removes it, unless a running save still holds its marker.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace mixing {

// Marker-less directories without a manifest younger than this are left
// alone: a save creates its marker right after its directory, and this keeps
// the sweep out of that moment.
inline constexpr std::int64_t kUnmarkedGraceMs = 60 * 1000;

// Room kept free beyond a save's own estimate (file-system metadata, the
// manifest and the sequence, estimates that come out short).
inline constexpr std::uint64_t kFreeSpaceMargin = 32ull << 20;

class SaveDir {
public:
    // Removes the incomplete saves under `parent` (creating it with its
    // parents when missing), checks that `needBytes` fit in the free space
    // there, then creates the save's directory and takes its marker.
    static core::Result<SaveDir> begin(const std::string& parent, std::uint64_t needBytes);

    const std::string& path() const { return path_; }
    std::int64_t timestamp() const { return timestamp_; }

    // The save is whole: its manifest is written. Removes the marker and
    // releases it. A SaveDir dropped without done() (a failure) leaves the
    // marker unlocked, so the next save removes the directory.
    void done();

private:
    SaveDir(std::string path, std::int64_t ts, core::UniqueFd fd)
        : path_(std::move(path)), timestamp_(ts), marker_(std::move(fd)) {}
    std::string path_;
    std::int64_t timestamp_ = 0;
    core::UniqueFd marker_;
};

// Removes every incomplete save directory under `parent` (a name of digits
// only, no manifest.json) whose marker no running save holds; a directory
// without a marker only once its name's time is kUnmarkedGraceMs before
// `nowMs`. Returns how many were removed; problems are passed over.
int sweepIncompleteSaves(const std::string& parent, std::int64_t nowMs);

// Fails unless `needBytes` plus kFreeSpaceMargin fit in the space free to
// this user on the file system of `dir`: "not enough free space in %s: about
// %d MiB needed, %d MiB available".
core::Status checkFreeSpace(const std::string& dir, std::uint64_t needBytes);

}  // namespace mixing
