/*
 * Gives each save its own timestamped directory and lets the next save under the same parent clear
 * away those that never finished. The kernel drops a marker's flock when its process ends, so a
 * killed save needs no cleanup of its own. begin() sweeps before it measures free space, so the
 * room won back counts.
 */
#include "mixing/save_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/dir.h"
#include "core/fs.h"
#include "core/remove_tree.h"
#include "media/common.h"

namespace mixing {

namespace {

constexpr const char* kMarker = ".saving";
constexpr const char* kManifest = "manifest.json";

// A symlink counts as an entry even when its target is gone.
bool hasEntry(int dirFd, const char* name) {
    struct stat st {};
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The time a save directory's name carries, or nullopt for other names.
std::optional<std::int64_t> saveTime(std::string_view name) {
    // Eighteen digits always fit in an int64, so the conversion below cannot overflow.
    if (name.empty() || name.size() > 18 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t ms = 0;
    std::from_chars(name.data(), name.data() + name.size(), ms);
    return ms;
}

// Whether the save directory `name` (open in `parentFd`) is incomplete and
// abandoned. `held` keeps the marker's lock while the directory is removed.
bool abandoned(int parentFd, const std::string& name, std::int64_t nowMs, core::UniqueFd& held) {
    core::UniqueFd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || hasEntry(dir.get(), kManifest)) return false;
    core::UniqueFd marker(::openat(dir.get(), kMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (marker) {
        // The lock belongs to the open file, so a save running in this same process is noticed
        // too.
        if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a running save holds it
    } else {
        if (errno != ENOENT) return false;
        const auto ms = saveTime(name);
        // With `nowMs` 1060000, the name 1000000 is old enough and 1000001 is not.
        if (!ms || *ms > nowMs - kUnmarkedGraceMs) return false;
    }
    // A save that finished meanwhile wrote its manifest before letting go.
    if (hasEntry(dir.get(), kManifest)) return false;
    held = std::move(marker);
    return true;
}

}  // namespace

int sweepIncompleteSaves(const std::string& parent, std::int64_t nowMs) {
    // Tests whether there is a time, not its value, so "0" counts as a save's name.
    return core::removeAbandonedTrees(parent, [&](int parentFd, const std::string& name, core::UniqueFd& hold) {
        return saveTime(name) && abandoned(parentFd, name, nowMs, hold);
    });
}

core::Status checkFreeSpace(const std::string& dir, std::uint64_t needBytes) {
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return core::fail(core::errnoError("statvfs", dir, errno));
    // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize.
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t need = needBytes + kFreeSpaceMargin;
    if (need <= available) return {};
    constexpr std::uint64_t mib = 1 << 20;
    // Rounds the need up and the free space down, so the two figures never look equal.
    return core::fail("not enough free space in " + dir + ": about " + std::to_string((need + mib - 1) / mib) +
                      " MiB needed, " + std::to_string(available / mib) + " MiB available");
}

core::Result<SaveDir> SaveDir::begin(const std::string& parent, std::uint64_t needBytes) {
    if (auto ok = core::makeDirs(parent); !ok) return core::fail(ok.error());
    (void)sweepIncompleteSaves(parent, media::nowMillis());  // best effort: a leftover never stops a save
    if (auto st = checkFreeSpace(parent, needBytes); !st) return core::fail(st.error());
    auto made = media::makeNewTimestampedDir(parent);
    if (!made) return core::fail(made.error());
    const std::string marker = made->first + "/" + kMarker;
    auto fd = core::openForWrite(marker, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return core::fail(fd.error());
    if (::flock(fd->get(), LOCK_EX) != 0) return core::fail(core::errnoError("lock", marker, errno));
    return SaveDir(std::move(made->first), made->second, std::move(*fd));
}

void SaveDir::done() {
    // Makes a second call harmless.
    if (!marker_) return;
    ::unlink((path_ + "/" + kMarker).c_str());
    // Released only after the unlink, so the marker is locked for as long as it can be found.
    marker_.reset();
}

}  // namespace mixing
