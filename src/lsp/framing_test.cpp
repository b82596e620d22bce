/*
 * Tests both ends of the framing over real pipes. A helper feeds raw bytes to a reader and turns
 * what comes back into a short list of strings, which a table of inputs is compared against. The
 * writer is checked by reading its bytes straight from the pipe, and again once the read end is
 * closed.
 */
#include "lsp/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace lsp {
namespace {

// What a reader makes of `input`: "M:<body>" per message, "B" per broken frame, until the end.
std::vector<std::string> frames(const std::string& input, std::size_t maxBody = FrameReader::kMaxBody) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The input is written from its own thread because a pipe holds a limited amount: the
    // 100000-byte case could block a writer that nobody is reading from yet. Closing the write end
    // afterwards is what lets the reader see the end of input.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < input.size()) {
            const ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        ::close(fds[1]);
    });
    FrameReader reader(fds[0], maxBody);
    std::vector<std::string> out;
    std::string body, problem;
    for (;;) {
        const auto st = reader.next(body, problem);
        if (st == FrameReader::Status::End) break;
        out.push_back(st == FrameReader::Status::Message ? "M:" + body : "B");
    }
    writer.join();
    ::close(fds[0]);
    return out;
}

TEST(LspFraming, ReadsMessagesAndSkipsBrokenFrames) {
    const std::string big(100000, 'x');
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> want;
        // Only the oversize case changes this cap: its 12-byte body is above 10, so it must be
        // skipped whole for the next header to be found. The 9000-character header line passes
        // kMaxHeaderLine, which is 8192.
        std::size_t maxBody = FrameReader::kMaxBody;
    } cases[] = {
        {"two messages", "Content-Length: 2\r\n\r\n{}Content-Length: 3\r\n\r\n[1]", {"M:{}", "M:[1]"}},
        {"content type and any case", "content-length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n{}",
         {"M:{}"}},
        {"bare newlines", "Content-Length: 2\n\n{}", {"M:{}"}},
        {"a body holding line ends", "Content-Length: 5\r\n\r\n{\r\n\r\n", {"M:{\r\n\r\n"}},
        {"blank lines between messages", "\r\n\r\nContent-Length: 2\r\n\r\n{}", {"M:{}"}},
        {"no length", "Content-Type: x\r\n\r\nContent-Length: 2\r\n\r\n{}", {"B", "M:{}"}},
        {"a length that is no number", "Content-Length: 2x\r\n\r\nContent-Length: 2\r\n\r\n{}", {"B", "M:{}"}},
        {"a message without its header, then a whole one", "{\"id\":1}Content-Length: 2\r\n\r\n{}", {"B", "M:{}"}},
        {"too large: skipped whole", "Content-Length: 12\r\n\r\n0123456789abContent-Length: 2\r\n\r\n{}", {"B", "M:{}"}, 10},
        {"a header line without end", std::string(9000, 'h') + "\r\n\r\nContent-Length: 2\r\n\r\n{}", {"B", "M:{}"}},
        {"a large body in pieces", "Content-Length: 100000\r\n\r\n" + big, {"M:" + big}},
        {"cut short", "Content-Length: 10\r\n\r\n{}", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(frames(c.input, c.maxBody), c.want) << c.name;
}

TEST(LspFraming, WriterFramesWholeMessagesAndReportsAClosedPeer) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FrameWriter w(fds[1]);
    // The length counts bytes, not characters: "é" takes two bytes in UTF-8, so this
    // nine-character body is framed as 10.
    ASSERT_TRUE(w.write("{\"a\":\"é\"}"));
    char buf[64] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, std::size_t(n)), "Content-Length: 10\r\n\r\n{\"a\":\"é\"}");
    ::close(fds[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Ignored, it becomes a failed write that the writer can report.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(w.write("{}"));
    EXPECT_FALSE(w.write("{}"));
    ::close(fds[1]);
}

}  // namespace
}  // namespace lsp
