// Files inside a project, reached without following symbolic links.
//
// A project may come from someone else, so a link inside it must never lead a
// write out of it (a "signals.jsonl" pointing at the user's shell profile, an
// "analysis/scene" pointing at their settings). A process declares the
// project roots it works on (the loader does so for every project it loads);
// from then on every core file helper that creates, appends, replaces or
// locks a file below a declared root opens it relative to the root's
// descriptor and refuses a symbolic link at any component below the root:
// openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
// it, otherwise a walk that opens one component at a time with O_NOFOLLOW.
// The root itself and the directories above it are followed as usual.
//
// Reads of files below a declared root follow links that stay inside the
// project and refuse a file that turns out to lie outside it.
//
// Paths outside every declared root (the user's home, temporary files) are
// opened as before.
//
// Refusals read "open <path>: <link> is a symbolic link" (code kSymlinkRefused)
// and "open <path>: leads outside the project <root>" (code kOutsideProject);
// every other failure keeps the system's text ("open <path>: <reason>").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "core/fd.h"

namespace core {

inline constexpr std::string_view kSymlinkRefused = "symlink_refused";
inline constexpr std::string_view kOutsideProject = "outside_project";

// Declares `root` (absolute or relative to the working directory) a project
// root for the rest of the process. Declaring a root twice is harmless.
// Thread-safe.
void declareProjectRoot(const std::string& root);

// `path` split at the innermost declared root it lies strictly below: the root
// and the part below it (never empty, no "." or ".." components). Empty when
// no declared root holds `path` (a root itself is below none but an outer one).
struct BelowRoot {
    std::string root;
    std::string rel;
};
std::optional<BelowRoot> findBelowRoot(const std::string& path);

// Opens `rel` below `root` with open(2) `flags` (O_CLOEXEC and O_NOFOLLOW are
// added), refusing a symbolic link at every component of `rel`, a dangling
// one included. `rel` must not climb out with "..".
Result<UniqueFd> openBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode = 0644);
// Creates the directory `rel` below `root` and its missing parents (0755) with
// mkdirat on the parent's descriptor, refusing symbolic links as openBeneath
// does. Returns a descriptor of the directory (O_PATH) for *at calls. An empty
// `rel` names the root.
Result<UniqueFd> makeDirsBeneath(const std::string& root, std::string_view rel);

// The path-level entry points the file helpers use: below a declared root they
// go through openBeneath / makeDirsBeneath, elsewhere through open(2) and
// mkdir(2).
//
// openForWrite: any open that may create or change the file. `sysErr`, when
// given, receives the errno of a failed open (0 after a refusal).
Result<UniqueFd> openForWrite(const std::string& path, int flags, mode_t mode = 0644, int* sysErr = nullptr);
// openForRead: O_RDONLY (plus `extraFlags`); below a root the opened file must
// lie inside the root.
Result<UniqueFd> openForRead(const std::string& path, int extraFlags = 0);
// A descriptor (O_PATH) of the directory `dir`, reached as openForWrite would,
// to create, rename or remove entries in it with the *at calls.
Result<UniqueFd> openDirectory(const std::string& dir);
// Creates `dir` and its missing parents 0755.
Status makeDirectories(const std::string& dir);

// Tests only: false makes every call take the O_NOFOLLOW walk, as on a kernel
// without openat2.
void useOpenat2(bool enabled);

}  // namespace core
