#include "daemon/sys_util.h"

#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace oru::daemon {

std::string sysText(int err) {
    std::string t = std::strerror(err);
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = char(t[0] - 'A' + 'a');
    return t;
}

core::UniqueFd newEventFd() { return core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void signalFd(int fd) {
    if (fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainFd(int fd) {
    std::uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

void writeErr(std::FILE* f, std::string_view text) {
    if (f) std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace oru::daemon
