/*
 * Wraps the eventfd and stream calls the daemon uses for wake-ups and diagnostics.
 */
#include "daemon/sys_util.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace oru::daemon {

core::UniqueFd newEventFd() { return core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void drainFd(int fd) {
    // An eventfd read needs eight bytes; one read resets the counter.
    std::uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

void writeErr(std::FILE* f, std::string_view text) {
    if (f) std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace oru::daemon
