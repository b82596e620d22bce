#include "daemon/log.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json_write.h"
#include "core/timeutil.h"

namespace oru::daemon {

namespace {

std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "";
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(std::size_t(n));
    }
}

}  // namespace

Logger::Logger(std::string component, std::string home, std::FILE* echo)
    : component_(std::move(component)), echo_(echo) {
    if (home.empty()) home = homeDir();
    if (home.empty()) return;
    dir_ = home + "/.zarno/logs";
    path_ = dir_ + "/zarno-oru.log";
    (void)core::makeDirs(dir_);
    std::lock_guard lock(mu_);
    rotateIfLargeLocked(true);
    openLocked();
}

Logger::~Logger() { Close(); }

void Logger::openLocked() {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    struct stat st {};
    if (fd_ && ::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

// Renames the log to ".1" when it is larger than the limit. Under the rotation
// lock the size is checked again, so of two daemons only one rotates a given file.
void Logger::rotateIfLargeLocked(bool atStart) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_size <= kRotateAbove) return;
    const std::string lockPath = dir_ + "/zarno-oru.log.lock";
    core::UniqueFd lfd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lfd) return;
    while (::flock(lfd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat again {};
    const bool stillLarge = ::stat(path_.c_str(), &again) == 0 && again.st_size > kRotateAbove;
    // While running, only the file this logger writes is rotated; another
    // daemon may already have rotated it and started a new one.
    const bool ours = atStart || (std::uint64_t(again.st_dev) == dev_ && std::uint64_t(again.st_ino) == ino_);
    if (stillLarge && ours) ::rename(path_.c_str(), (path_ + ".1").c_str());
}  // closing the lock file releases the rotation lock

void Logger::write(std::string_view level, std::string_view msg, std::string_view err, std::string_view event) {
    core::JsonWriter w;
    w.beginObject();
    w.member("ts", core::formatRfc3339(core::now()));
    w.member("level", level);
    w.member("component", component_);
    w.member("msg", msg);
    if (!err.empty()) w.member("error", err);
    if (!event.empty()) w.member("event", event);
    w.endObject();
    std::string line = w.take();
    line.push_back('\n');
    std::lock_guard lock(mu_);
    if (!fd_) return;
    // Another daemon rotated the file: follow the path to the new one.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || std::uint64_t(st.st_dev) != dev_ || std::uint64_t(st.st_ino) != ino_) {
        openLocked();
        if (!fd_) return;
    }
    // A file that has grown past the limit is rotated before the next entry.
    struct stat now {};
    if (::fstat(fd_.get(), &now) == 0 && now.st_size > kRotateAbove) {
        rotateIfLargeLocked(false);
        openLocked();
        if (!fd_) return;
    }
    writeAll(fd_.get(), line);
}

void Logger::Info(std::string_view msg, std::string_view errorText) {
    write("info", msg, errorText, {});
    if (echo_) {
        std::string line(msg);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), echo_);
    }
}

void Logger::Event(std::string_view event, std::string_view msg) {
    write("info", msg, {}, event);
    if (echo_) {
        std::string line = "[daemon] " + std::string(event) + ": " + std::string(msg) + "\n";
        std::fwrite(line.data(), 1, line.size(), echo_);
    }
}

void Logger::Close() {
    std::lock_guard lock(mu_);
    fd_.reset();
}

}  // namespace oru::daemon
