#include "daemon/transport.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/listener.h"
#include "support/test_support.h"

namespace oru::daemon {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> line(std::string s) { return std::make_shared<const std::string>(s + "\n"); }

// Reads until `n` lines arrived, the peer closed, or 2 s passed.
std::vector<std::string> readLines(int fd, std::size_t n, bool* closed = nullptr) {
    std::string buf;
    std::vector<std::string> out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        char c[4096];
        ssize_t k = ::read(fd, c, sizeof c);
        if (k <= 0) {
            if (closed) *closed = true;
            break;
        }
        buf.append(c, std::size_t(k));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            out.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            if (out.back() == "end") return out;
        }
    }
    return out;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

TEST(Transport, HeldEventsFollowTheResponseInOrder) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const core::UniqueFd peer(sv[1]);  // closed when the test ends
    auto c = Client::socketClient(core::UniqueFd(sv[0]), 1 << 20, {});
    c->start(nullptr);
    c->sendEvent(line("e0"));
    EXPECT_EQ(readLines(sv[1], 1), (std::vector<std::string>{"e0"}));
    c->beginRequest();
    c->sendEvent(line("e1"));
    c->sendEvent(line("e2"));
    EXPECT_FALSE(readable(sv[1], 50));  // held while the request is in flight
    c->finishRequest("resp");
    c->sendEvent(line("e3"));
    EXPECT_EQ(readLines(sv[1], 4), (std::vector<std::string>{"resp", "e1", "e2", "e3"}));
    ::shutdown(sv[1], SHUT_RDWR);
    c->finish(std::chrono::steady_clock::now() + 1s);
    c->join();
}

// Many requests in one write: answers go out through the writer in batches,
// each request's held event right after its answer, nothing lost or reordered.
TEST(Transport, PipelinedRequestsAreAnsweredInOrder) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const core::UniqueFd peer(sv[1]);  // closed when the test ends
    Client::Hooks hooks;
    hooks.onLine = [](Client& c, std::string_view l) {
        c.beginRequest();
        const std::string id(l.substr(1));
        if (std::stoi(id) % 7 == 0) c.sendEvent(line("e" + id));  // raised while in flight: held
        c.finishRequest("r" + id);
    };
    auto c = Client::socketClient(core::UniqueFd(sv[0]), 1 << 20, hooks);
    c->start(nullptr);
    constexpr int kRequests = 300;
    std::string input;
    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        input += "q" + std::to_string(i) + "\n";
        expected.push_back("r" + std::to_string(i));
        if (i % 7 == 0) expected.push_back("e" + std::to_string(i));
    }
    ASSERT_EQ(::send(sv[1], input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
    EXPECT_EQ(readLines(sv[1], expected.size()), expected);
    ::shutdown(sv[1], SHUT_RDWR);
    c->finish(std::chrono::steady_clock::now() + 1s);
    c->join();
}

// Stopping a socket client whose peer stays connected and silent ends its
// reader at once, and the unfinished line it was reading is not a request.
TEST(Transport, FinishEndsAnIdleReaderWithoutHandlingAPartialLine) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const core::UniqueFd peer(sv[1]);  // closed when the test ends
    std::mutex mu;
    std::vector<std::string> lines;
    Client::Hooks hooks;
    hooks.onLine = [&](Client& c, std::string_view l) {
        {
            std::lock_guard lock(mu);
            lines.emplace_back(l);
        }
        c.beginRequest();
        c.finishRequest("ok");
    };
    auto c = Client::socketClient(core::UniqueFd(sv[0]), 1 << 20, hooks);
    std::atomic<bool> readerDone{false};
    c->start([&] { readerDone = true; });
    const std::string input = "whole\npartial";
    ASSERT_EQ(::send(sv[1], input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
    EXPECT_EQ(readLines(sv[1], 1), (std::vector<std::string>{"ok"}));
    const auto start = std::chrono::steady_clock::now();
    c->finish(start + 2s);
    c->join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(readerDone);
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"whole"}));
}

TEST(Transport, SocketClientPastItsBudgetIsDisconnected) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const core::UniqueFd peer(sv[1]);  // closed when the test ends
    std::vector<std::string> warnings;
    std::mutex mu;
    Client::Hooks hooks;
    hooks.warn = [&](const std::string& w) {
        std::lock_guard lock(mu);
        warnings.push_back(w);
    };
    auto c = Client::socketClient(core::UniqueFd(sv[0]), 4096, hooks);
    c->start(nullptr);
    c->beginRequest();  // events are held, so they count against the budget
    for (int i = 0; i < 100; ++i) c->sendEvent(line(std::string(100, 'x')));
    bool closed = false;
    auto got = readLines(sv[1], 1, &closed);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(closed);
    c->finishRequest("late");
    c->finish(std::chrono::steady_clock::now() + 1s);
    c->join();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "ipc client disconnected: output budget exceeded");
}

TEST(Transport, StandardOutputDropsEventsButNeverResponses) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const core::UniqueFd inRead(in[0]), outRead(out[0]), outWrite(out[1]);
    core::UniqueFd inWrite(in[1]);
    auto c = Client::stdioClient(in[0], out[1], 4096, {});
    c->start(nullptr);
    c->beginRequest();
    for (int i = 0; i < 100; ++i) c->sendEvent(line("e" + std::to_string(i) + std::string(100, 'x')));
    c->finishRequest(std::string(8000, 'r'));  // larger than the budget, still sent
    c->sendRaw("end");
    auto got = readLines(out[0], 1000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], std::string(8000, 'r'));
    EXPECT_GT(c->takeDropped(), 0u);
    EXPECT_LT(got.size(), 102u);
    EXPECT_EQ(got[1].substr(0, 3), "e0x");
    inWrite.reset();  // the end of input
    c->finish(std::chrono::steady_clock::now() + 1s);
    c->join();
}

// A client that sends and never reads: its requests stay unread (in its own
// socket) once the answers waiting for it fill half its budget; it is served
// again, in order, as soon as it reads.
TEST(Transport, UnreadAnswersStopTheReader) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const core::UniqueFd peer(sv[1]);  // closed when the test ends
    std::atomic<int> handled{0};
    Client::Hooks hooks;
    hooks.onLine = [&](Client& c, std::string_view l) {
        c.beginRequest();
        ++handled;
        c.finishRequest(std::string(l) + std::string(10000, 'a'));
    };
    auto c = Client::socketClient(core::UniqueFd(sv[0]), 64 << 10, hooks);
    c->start(nullptr);
    constexpr int kRequests = 1000;
    std::thread writer([&] {
        for (int i = 0; i < kRequests; ++i) {
            const std::string req = std::to_string(i) + "\n";
            if (::send(sv[1], req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) break;
        }
    });
    std::this_thread::sleep_for(300ms);
    // The answers held: half the budget plus what the socket buffers took.
    EXPECT_LT(handled.load(), 200);
    std::size_t got = 0;
    std::string buf;
    bool inOrder = true;
    while (got < std::size_t(kRequests) && readable(sv[1], 2000)) {
        char chunk[65536];
        ssize_t k = ::read(sv[1], chunk, sizeof chunk);
        if (k <= 0) break;
        buf.append(chunk, std::size_t(k));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            inOrder = inOrder && buf.compare(0, nl - 10000, std::to_string(got)) == 0;
            ++got;
            buf.erase(0, nl + 1);
        }
    }
    writer.join();
    EXPECT_EQ(got, std::size_t(kRequests));
    EXPECT_TRUE(inOrder);
    EXPECT_LE(c->peakQueued(), std::size_t(64 << 10));
    ::shutdown(sv[1], SHUT_RDWR);
    c->finish(std::chrono::steady_clock::now() + 1s);
    c->join();
}

TEST(Transport, ReaderFramesLinesAndStopsAtTheLimit) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const core::UniqueFd peer(sv[1]);  // closed when the test ends
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    std::mutex mu;
    Client::Hooks hooks;
    hooks.onLine = [&](Client&, std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l.size() > 20 ? std::to_string(l.size()) : std::string(l));
    };
    hooks.warn = [&](const std::string& w) {
        std::lock_guard lock(mu);
        warnings.push_back(w);
    };
    auto c = Client::socketClient(core::UniqueFd(sv[0]), 1 << 20, hooks);
    bool done = false;
    c->start([&] {
        std::lock_guard lock(mu);
        done = true;
    });
    std::string input = "a\r\n\n  \n b \n" + std::string(Client::kMaxLine - 1, 'y') + "\n" +
                        std::string(Client::kMaxLine, 'z') + "\nnever\n";
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::send(sv[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += std::size_t(n);
        }
    });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mu);
            if (done) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::shutdown(sv[1], SHUT_RDWR);
    writer.join();
    c->finish(std::chrono::steady_clock::now() + 1s);
    c->join();
    std::lock_guard lock(mu);
    EXPECT_TRUE(done);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", std::to_string(Client::kMaxLine - 1)}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "IPC read loop error: bufio.Scanner: token too long");
}

// A socket something listens on is never taken over; one left behind by a
// listener that went away is replaced. The socket is the user's alone.
TEST(Listener, ASocketInUseIsRefusedAndAStaleOneReplaced) {
    testsupport::TempDir dir;
    const std::string path = dir / "run/zarno-oru.sock";
    auto first = std::make_unique<Listener>(4096, Client::Hooks{}, nullptr);
    ASSERT_TRUE(first->listen(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Listener second(4096, {}, nullptr);
    auto refused = second.listen(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ipc socket already active: " + path);

    first.reset();  // its socket file stays behind with nothing listening
    EXPECT_TRUE(second.listen(path));
}

}  // namespace
}  // namespace oru::daemon
