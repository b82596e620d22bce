// Removing a directory tree without following symbolic links.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace core {

// Removes the entry `name` of the directory open as `dirFd` and, when it is a
// directory, everything under it. Symbolic links are removed, never followed,
// so nothing outside the tree is reached even if the tree is changed while it
// is removed. An entry that is already gone is not an error. `shownPath` names
// the entry in errors: "remove <path>: <reason>".
Status removeTreeAt(int dirFd, const std::string& name, const std::string& shownPath);

// The same for a path (its last component is the entry removed).
Status removeTree(const std::string& path);

// Removes the trees in `parent` that `abandoned` picks, and returns how many
// went: the sweep of leftovers that killed work left behind. `abandoned` is
// asked with the parent's descriptor and an entry's name; it may keep a lock
// in `hold`, which stays held while that tree is removed. A parent that cannot
// be read removes nothing.
using AbandonedTree = std::function<bool(int parentFd, const std::string& name, UniqueFd& hold)>;
int removeAbandonedTrees(const std::string& parent, const AbandonedTree& abandoned);

}  // namespace core
