// Message framing of the editor connection: each message is a header part
// ("Content-Length: <n>\r\n", optionally "Content-Type: ...\r\n", then an
// empty line "\r\n") followed by exactly n bytes of JSON.
//
// The reader never gives up on a broken frame: a header part without a
// usable length, a length above the cap, or a header line that runs on
// without end is reported as broken and the reader goes on with the next
// header it can find, so one bad message costs only itself. Bare "\n" line
// ends are accepted in the header part.
//
// The writer frames each message and writes it whole under its lock, so
// answers from several threads never interleave. Both work on plain
// descriptors (the standard streams, or pipes in tests).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace lsp {

class FrameReader {
public:
    static constexpr std::size_t kMaxBody = std::size_t{64} << 20;
    static constexpr std::size_t kMaxHeaderLine = 8 << 10;

    explicit FrameReader(int fd, std::size_t maxBody = kMaxBody) : fd_(fd), maxBody_(maxBody) {}

    enum class Status {
        Message,  // `body` holds one message
        Broken,   // a frame was unusable (`problem` says why); reading goes on
        End,      // the input ended (or failed)
    };
    Status next(std::string& body, std::string& problem);

private:
    // Fills the buffer with more input; false at the end.
    bool fill();
    // One header line without its line end, and where it started in the
    // buffer; false at the end of input. `tooLong` is set when the line passed
    // kMaxHeaderLine (its rest is skipped).
    bool headerLine(std::string& line, bool& tooLong, std::size_t& start);

    int fd_;
    std::size_t maxBody_;
    std::string buf_;
    std::size_t at_ = 0;
    bool eof_ = false;
};

class FrameWriter {
public:
    explicit FrameWriter(int fd) : fd_(fd) {}
    // Writes one framed message; false once the output failed (later writes
    // are dropped: the editor has gone).
    bool write(std::string_view body);

private:
    int fd_;
    std::mutex mu_;
    bool failed_ = false;
};

}  // namespace lsp
