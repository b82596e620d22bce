/*
 * Deletes files and whole directory trees, working relative to open directory descriptors instead
 * of re-resolving full paths. removeTree and removeAbandonedTrees open the parent directory and
 * pass it to removeTreeAt, which calls itself for each entry. Full paths serve only for error
 * messages there. A name that is already gone counts as removed.
 */
#include "core/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/dir.h"
#include "core/fd.h"

namespace core {

Status removeTreeAt(int dirFd, const std::string& name, const std::string& shownPath) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    // EISDIR (Linux) or EPERM (POSIX) is how unlinking a directory fails; an EPERM about a plain
    // file ends in the open below, which O_DIRECTORY makes fail.
    if (errno != EISDIR && errno != EPERM) return fail(errnoError("remove", shownPath, errno));

    // O_NOFOLLOW keeps a symbolic link put here since the unlink from leading the removal into
    // another tree.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return {};
        return fail(errnoError("remove", shownPath, errno));
    }
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return fail(errnoError("remove", shownPath, errno));
    (void)fd.release();  // the listing owns it now; closedir closes it
    // The names first: entries are not removed while the listing is read.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const int readErr = errno;
    Status result;
    if (readErr != 0) result = fail(errnoError("remove", shownPath, readErr));
    for (const auto& n : names) {
        if (!result) break;
        result = removeTreeAt(::dirfd(dir), n, shownPath + "/" + n);
    }
    ::closedir(dir);
    if (!result) return result;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(errnoError("remove", shownPath, errno));
    return {};
}

Status removeTree(const std::string& path) {
    std::string parent = ".", name = path;
    // "/a/b" splits into "/a" and "b", "/a" into "/" and "a"; a bare "a" keeps ".".
    if (const auto slash = path.find_last_of('/'); slash != std::string::npos) {
        parent = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    const UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(errnoError("remove", path, errno));
    return removeTreeAt(fd.get(), name, path);
}

int removeAbandonedTrees(const std::string& parent, const AbandonedTree& abandoned) {
    auto names = listDir(parent);
    if (!names) return 0;
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) return 0;
    int removed = 0;
    for (const auto& name : *names) {
        // Declared inside the loop so that a descriptor the callback stores here stays open until
        // this tree's removal has finished.
        UniqueFd hold;
        if (!abandoned(parentFd.get(), name, hold)) continue;
        if (removeTreeAt(parentFd.get(), name, parent + "/" + name)) ++removed;
    }
    return removed;
}

}  // namespace core
