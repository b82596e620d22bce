// The daemon log: <home>/.zarno/logs/zarno-oru.log, one JSON object per line
// {"ts","level","component","msg","error"?,"event"?}, shared by every daemon
// of the user. Every entry is echoed as a short line on standard error.
//
// Rotation (to zarno-oru.log.1, one earlier generation) happens when the file
// is larger than 10 MiB: at start, and while running before the entry that
// would follow such a file. It runs under an
// advisory lock on zarno-oru.log.lock, and a logger whose path now names
// another file (rotated by another daemon) reopens it, so two daemons never
// delete each other's history. Thread-safe; `mu` is never held while another
// lock is taken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace oru::daemon {

class Logger {
public:
    static constexpr std::int64_t kRotateAbove = 10 * 1024 * 1024;

    // `home` empty: the user's home directory ($HOME); none found: entries are
    // not stored (but still echoed). `echo` receives the standard-error lines.
    Logger(std::string component, std::string home, std::FILE* echo);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Info(std::string_view msg, std::string_view errorText = {});
    void Event(std::string_view event, std::string_view msg);
    void Close();

    const std::string& path() const { return path_; }

private:
    void write(std::string_view level, std::string_view msg, std::string_view err, std::string_view event);
    void openLocked();
    void rotateIfLargeLocked(bool atStart);

    std::mutex mu_;
    std::string component_;
    std::string dir_, path_;
    std::FILE* echo_;
    core::UniqueFd fd_;
    std::uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace oru::daemon
