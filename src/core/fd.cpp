/*
 * Closes owned descriptors and signals eventfds.
 */
#include "core/fd.h"

#include <unistd.h>

#include <cstdint>

namespace core {

void UniqueFd::reset(int fd) {
    // Resetting to the descriptor already held must leave it open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

void signalFd(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // The field is cleared first, so the destructor won't close the number again.
    return ::close(std::exchange(fd_, -1));
}

}  // namespace core
