// Small system helpers shared by the daemon's files: eventfd wake-ups and
// diagnostics to a stream (errno texts and eventfd signals are core's:
// core::sysText, core::signalFd).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace oru::daemon {

// A non-blocking, close-on-exec eventfd (invalid when the system refuses one).
core::UniqueFd newEventFd();
// Empties an eventfd's counter.
void drainFd(int fd);

// Writes `text` to `f` as it is (nothing when `f` is null).
void writeErr(std::FILE* f, std::string_view text);

}  // namespace oru::daemon
