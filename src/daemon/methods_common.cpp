// Helpers shared by the method families: the project check and file stamps.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "core/fs.h"
#include "daemon/methods_state.h"
#include "project/loader.h"

namespace oru::daemon {

namespace {

// A write this close to the moment of the stamp may share its modification
// time with a later write (file systems keep coarse clock ticks).
constexpr std::int64_t kRecentNs = 100'000'000;

}  // namespace

// When stat fails the stamp comes back with no field filled in, so callers must look at `exists`
// before using the others.
FileStamp stampFile(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = std::uint64_t(st.st_dev);
    s.ino = std::uint64_t(st.st_ino);
    s.size = std::int64_t(st.st_size);
    // Seconds and nanoseconds are joined into one count: 12 s and 5 ns give 12000000005.
    s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The wall clock is used because file modification times are wall-clock times too.
    const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    // A file changed 40 ms ago is recent, one changed exactly 100 ms ago is not. A modification
    // time in the future gives a negative age and counts as recent.
    s.recent = nowNs - s.mtimeNs < kRecentNs;
    return s;
}

// The default replaces text that is empty or all blanks, and is itself returned untrimmed.
std::string trimmedOr(const std::string& text, std::string_view def) {
    std::string out(core::trimSpace(text));
    return out.empty() ? std::string(def) : out;
}

// Returns nullopt when both paths resolve to the same canonical path, so two spellings of one
// directory match.
std::optional<IpcError> validateProjectContext(const std::string& daemonProjectPath, const std::string& requestedText) {
    const std::string requested(core::trimSpace(requestedText));
    if (requested.empty()) return missingParam("projectPath");
    auto daemonPath = project::canonicalPath(daemonProjectPath);
    // The daemon's own path failing to resolve is an IO_ERROR, since the caller's parameter is not
    // to blame; the requested path failing is INVALID_PARAMS.
    if (!daemonPath)
        return ipcError("IO_ERROR", "failed to resolve daemon project path: " + daemonPath.error().message());
    auto requestedPath = project::canonicalPath(requested);
    if (!requestedPath)
        return ipcError("INVALID_PARAMS", "invalid project path in analyze request: " + requestedPath.error().message(),
                        core::Map{{"param", core::Value("projectPath")}});
    if (*requestedPath != *daemonPath)
        return ipcError("PROJECT_MISMATCH", "analyze request project does not match daemon project",
                        core::Map{{"requestedProjectPath", core::Value(*requestedPath)},
                                  {"daemonProjectPath", core::Value(*daemonPath)}});
    return std::nullopt;
}

}  // namespace oru::daemon
