#include "core/fd.h"

#include <unistd.h>

namespace core {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
}

}  // namespace core
