/*
 * Reads a whole directory into memory and sorts it, reporting a failure partway through as an
 * error instead of a short list.
 */
#include "core/dir.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace core {

Result<std::vector<std::string>> listDir(const std::string& dir, std::string_view readOp) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(errnoError("open", dir, errno));
    std::vector<std::string> names;
    int readErr = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* ent = ::readdir(d);
        if (!ent) {
            readErr = errno;
            break;
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    if (readErr != 0) return fail(errnoError(readOp, dir, readErr));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace core
