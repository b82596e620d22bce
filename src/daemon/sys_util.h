// Small system helpers shared by the daemon's files: errno texts in our
// message style, eventfd wake-ups, diagnostics to a stream.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace oru::daemon {

// The system's text for an errno value, lower-case like the rest of our messages.
std::string sysText(int err);

// A non-blocking, close-on-exec eventfd (invalid when the system refuses one).
core::UniqueFd newEventFd();
// Makes an eventfd readable; a full counter stays readable, so the result of
// the write does not matter. An invalid descriptor is ignored.
void signalFd(int fd);
// Empties an eventfd's counter.
void drainFd(int fd);

// Writes `text` to `f` as it is (nothing when `f` is null).
void writeErr(std::FILE* f, std::string_view text);

}  // namespace oru::daemon
