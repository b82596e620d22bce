// Streams the lines of a file through one fixed buffer, so memory stays flat
// however large the file grows.
//
// Lines end at "\n" (a trailing "\r" stays; JSON readers take it as white
// space); the last line may lack the newline. With a line limit, a line whose
// bytes and newline do not fit in `maxLine` is consumed without being kept and
// returned as a too-long line, so reading can go on after it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace signals {

// Error code of LineScanner::open when the file does not exist.
inline constexpr std::string_view kFileMissing = "file_missing";

class LineScanner {
public:
    static constexpr std::size_t kNoLimit = 0;

    // Opens `path`; a missing file fails with code kFileMissing. (A directory
    // opens, and its first read fails with "read <path>: is a directory".)
    static core::Result<LineScanner> open(const std::string& path, std::size_t maxLine);
    LineScanner(LineScanner&& o) noexcept;
    LineScanner& operator=(LineScanner&&) = delete;
    ~LineScanner();

    // The next line (valid until the next call); false at the end or on a read
    // error (then error() is set). `tooLong` marks a line over the limit, whose
    // text is then empty.
    bool next(std::string_view& line, bool& tooLong);
    const std::optional<core::Error>& error() const { return error_; }
    std::size_t lineNumber() const { return lineNo_; }

private:
    LineScanner(int fd, std::string path, std::size_t maxLine);
    bool fill();

    int fd_ = -1;
    std::string path_;
    std::size_t maxLine_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t begin_ = 0, end_ = 0, scan_ = 0;
    bool eof_ = false;
    bool skipping_ = false;  // inside a too-long line, discarding its bytes
    std::size_t lineNo_ = 0;
    std::optional<core::Error> error_;
};

}  // namespace signals
