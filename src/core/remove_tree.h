// Removing a directory tree without following symbolic links.
#pragma once

#include <string>

#include "core/error.h"

namespace core {

// Removes the entry `name` of the directory open as `dirFd` and, when it is a
// directory, everything under it. Symbolic links are removed, never followed,
// so nothing outside the tree is reached even if the tree is changed while it
// is removed. An entry that is already gone is not an error. `shownPath` names
// the entry in errors: "remove <path>: <reason>".
Status removeTreeAt(int dirFd, const std::string& name, const std::string& shownPath);

// The same for a path (its last component is the entry removed).
Status removeTree(const std::string& path);

}  // namespace core
