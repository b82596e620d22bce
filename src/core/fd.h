// One owned file descriptor: closed when the owner goes away, movable, never
// copied. Classes that keep a raw descriptor (logs, locks, sockets, pipes) hold
// one of these instead of closing by hand on every path.
#pragma once

#include <utility>

namespace core {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now and reports close(2)'s result: 0, or -1 with errno set. Writers
    // that must know their data reached the file call this instead of relying
    // on the destructor.
    [[nodiscard]] int close();

private:
    int fd_ = -1;
};

// Adds one to the eventfd `fd` (nothing when fd < 0), waking whoever polls it.
// A full counter is still readable, so the write's result does not matter.
void signalFd(int fd);

}  // namespace core
