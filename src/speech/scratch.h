// Temporary audio files of this process, kept together in one directory of
// its own: $TMPDIR/zarno-oru-<pid>-<random>/ (TMPDIR unset: /tmp).
//
// The directory is made when the process first needs a temporary there and
// removed when its last temporary goes. While it exists the process holds an
// exclusive flock on it. Before making its first directory in a temporary
// directory, a process removes the directories of this kind there that a
// killed process left: ones whose lock nobody holds and whose process is gone
// (or, a process id being reused, that are older than a minute). Only the
// user's own directories are touched, and symbolic links never followed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace speech {

// The name every scratch directory begins with.
inline constexpr std::string_view kScratchPrefix = "zarno-oru-";

// A temporary file in this process's scratch directory, named by a pattern
// such as "audio-in-*" (the "*" becomes a random part), created empty and
// closed (0600). It is removed when the guard goes away, on every path, and
// with the last one the directory too. Thread-safe.
class ScratchFile {
public:
    static core::Result<ScratchFile> create(std::string_view pattern);
    ScratchFile(ScratchFile&& o) noexcept : path_(std::move(o.path_)), dir_(std::move(o.dir_)) { o.path_.clear(); }
    ScratchFile& operator=(ScratchFile&&) = delete;
    ScratchFile(const ScratchFile&) = delete;
    ~ScratchFile();
    const std::string& path() const { return path_; }

private:
    ScratchFile(std::string p, std::string dir) : path_(std::move(p)), dir_(std::move(dir)) {}
    std::string path_;
    std::string dir_;  // the temporary directory whose scratch directory holds it
};

// Removes the abandoned scratch directories in `tmpDir` (see above) and
// returns how many. Called by ScratchFile once per process and directory.
int sweepScratchDirs(const std::string& tmpDir, std::int64_t graceSeconds = 60);

}  // namespace speech
