#include "daemon/transport.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fs.h"
#include "daemon/sys_util.h"

namespace oru::daemon {

namespace {

class SocketStream final : public Stream {
public:
    explicit SocketStream(core::UniqueFd fd) : fd_(std::move(fd)) {}

    // A blocking recv, woken by shutting the reading side down: a request
    // costs one recv and no poll.
    long read(char* buf, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), buf, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            // A socket left non-blocking by whoever created it: wait for input.
            pollfd p{fd_.get(), POLLIN, 0};
            (void)::poll(&p, 1, -1);  // the recv that follows reports any failure
        }
    }
    // A blocked recv returns at once (and so does any later one); the peer
    // can still read what is sent to it.
    void stopReading() override { ::shutdown(fd_.get(), SHUT_RD); }
    long tryWrite(const char* data, std::size_t size) override {
        ssize_t n;
        do {
            n = ::send(fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    int outFd() const override { return fd_.get(); }
    bool cheapWrites() const override { return true; }
    // The peer sees the disconnect and the reader sees the end of input; the
    // descriptor itself stays open until the client is released.
    bool disconnect() override {
        ::shutdown(fd_.get(), SHUT_RDWR);
        return true;
    }

private:
    core::UniqueFd fd_;
};

class StdioStream final : public Stream {
public:
    StdioStream(int inFd, int outFd) : in_(inFd), out_(outFd), wake_(newEventFd()) {
        struct stat st {};
        pipeOut_ = ::fstat(out_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    }

    // Polls the input together with the wake-up descriptor, which stays
    // readable once signalled.
    long read(char* buf, std::size_t size) override {
        for (;;) {
            pollfd p[2] = {{in_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (p[1].revents & POLLIN)) return 0;
            const ssize_t n = ::read(in_, buf, size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }
    void stopReading() override { core::signalFd(wake_.get()); }
    // Writes only when the output has room, so the writer never blocks in a
    // write it cannot be woken from.
    long tryWrite(const char* data, std::size_t size) override {
        pollfd p{out_, POLLOUT, 0};
        const int r = ::poll(&p, 1, 0);
        if (r == 0) errno = EAGAIN;
        if (r <= 0) return -1;
        if (pipeOut_ && size > PIPE_BUF) size = PIPE_BUF;
        return ::write(out_, data, size);
    }
    int outFd() const override { return out_; }
    bool cheapWrites() const override { return false; }
    bool disconnect() override { return false; }

private:
    const int in_, out_;  // not owned
    core::UniqueFd wake_;
    bool pipeOut_ = false;  // writes to a pipe go in PIPE_BUF pieces so they never block long
};

}  // namespace

std::unique_ptr<Stream> socketStream(core::UniqueFd fd) { return std::make_unique<SocketStream>(std::move(fd)); }

std::unique_ptr<Stream> stdioStream(int inFd, int outFd) { return std::make_unique<StdioStream>(inFd, outFd); }

std::shared_ptr<Client> Client::create(std::unique_ptr<Stream> stream, std::size_t budget, Hooks hooks) {
    return std::shared_ptr<Client>(new Client(std::move(stream), budget, std::move(hooks)));
}

std::shared_ptr<Client> Client::socketClient(core::UniqueFd fd, std::size_t budget, Hooks hooks) {
    return create(socketStream(std::move(fd)), budget, std::move(hooks));
}

std::shared_ptr<Client> Client::stdioClient(int inFd, int outFd, std::size_t budget, Hooks hooks) {
    return create(stdioStream(inFd, outFd), budget, std::move(hooks));
}

Client::Client(std::unique_ptr<Stream> stream, std::size_t budget, Hooks hooks)
    : stream_(std::move(stream)), writerWake_(newEventFd()), budget_(budget), hooks_(std::move(hooks)) {}

// The stream and the wake-up descriptor close with their members.
Client::~Client() {
    if (reader_.joinable()) reader_.detach();
    if (writer_.joinable()) writer_.detach();
}

void Client::beginRequest() {
    std::lock_guard lock(mu_);
    ++inFlight_;
}

void Client::finishRequest(std::string response) {
    response.push_back('\n');
    std::unique_lock lock(mu_);
    if (inFlight_ > 0) --inFlight_;
    // A stream with cheap writes (a socket) whose writer is idle gets the answer written here, without a
    // hand-off to the writer thread: one non-blocking send of the answer and
    // whatever is queued. Whatever does not fit goes back to the front of the
    // queue for the writer, so the reader never blocks on a slow peer and the
    // order of lines is kept (only one thread writes at a time, under `writing_`).
    // When further requests are already buffered (a client sending many at
    // once), answers are left to the writer, which sends what has piled up in
    // one write while the reader goes on with the next request.
    const bool direct = stream_->cheapWrites() && !writing_ && !broken_ && !forceStop_ && !moreBuffered_;
    if (direct && queue_.empty() && (inFlight_ > 0 || held_.empty())) {
        // The common case: nothing queued or held, the answer goes out as it is.
        sendDirect(lock, std::move(response));
    } else {
        if (!broken_) {
            bytes_ += response.size();
            peakBytes_ = std::max(peakBytes_, bytes_);
            queue_.push_back(std::make_shared<const std::string>(std::move(response)));
        }
        if (inFlight_ == 0) {
            // Held events follow the response, in the order they were raised.
            for (auto& e : held_) queue_.push_back(std::move(e));
            held_.clear();
        }
        if (direct && !queue_.empty()) {
            sendDirect(lock, takeBatchLocked());
        }
    }
    // Only wake the threads that have something to do: the writer when lines
    // are left for it, finish() while it waits for the request to end. A
    // wake-up per answer would cost the writer a needless thread switch.
    if (!queue_.empty() || finishing_ || outputClosed_) cv_.notify_all();
}

// Sends `batch` once without blocking, with `lock` released meanwhile and
// `writing_` set so no other thread writes; what is not sent goes back to
// the front of the queue. Called and returns with `lock` held.
void Client::sendDirect(std::unique_lock<std::mutex>& lock, std::string batch) {
    writing_ = true;
    lock.unlock();
    const long n = stream_->tryWrite(batch.data(), batch.size());
    const int sendErr = errno;
    lock.lock();
    writing_ = false;
    if (n < 0 && sendErr != EAGAIN && sendErr != EWOULDBLOCK) {
        broken_ = true;
        queue_.clear();
        held_.clear();
        bytes_ = 0;
    } else if (std::size_t sent = n > 0 ? std::size_t(n) : 0; sent < batch.size() && !broken_) {
        batch.erase(0, sent);
        bytes_ += batch.size();
        queue_.push_front(std::make_shared<const std::string>(std::move(batch)));
    }
}

std::string Client::takeBatchLocked() {
    // Lines are joined into one buffer (each whole, with its newline), up to
    // about 256 KiB, so a burst of events costs a few writes, not one per line.
    constexpr std::size_t kBatch = 256 << 10;
    std::string batch;
    while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front()->size() <= kBatch)) {
        const auto& line = *queue_.front();
        batch.append(line);
        bytes_ -= std::min(bytes_, line.size());
        queue_.pop_front();
    }
    return batch;
}

void Client::overflowLocked() {
    broken_ = true;
    queue_.clear();
    held_.clear();
    bytes_ = 0;
    cv_.notify_all();
}

void Client::sendEvent(const std::shared_ptr<const std::string>& line) { sendEvents({&line, 1}); }

void Client::sendEvents(std::span<const std::shared_ptr<const std::string>> lines) {
    bool disconnected = false;
    {
        std::lock_guard lock(mu_);
        for (const auto& line : lines) {
            if (broken_ || outputClosed_) break;
            if (bytes_ + line->size() > budget_) {
                // A stream that can be cut off is; otherwise the event is dropped.
                if (stream_->disconnect()) {
                    overflowLocked();
                    disconnected = true;
                    break;
                }
                ++dropped_;
                continue;
            }
            bytes_ += line->size();
            peakBytes_ = std::max(peakBytes_, bytes_);
            if (inFlight_ > 0) held_.push_back(line);
            else queue_.push_back(line);
        }
        // One wake-up for the whole burst.
        if (inFlight_ == 0) cv_.notify_all();
    }
    if (disconnected && hooks_.warn) hooks_.warn("ipc client disconnected: output budget exceeded");
}

void Client::sendRaw(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mu_);
    if (broken_) return;
    bytes_ += line.size();
    queue_.push_back(std::make_shared<const std::string>(std::move(line)));
    cv_.notify_all();
}

std::uint64_t Client::takeDropped() {
    std::lock_guard lock(mu_);
    return std::exchange(dropped_, 0);
}

void Client::start(std::function<void()> onReaderDone) {
    onReaderDone_ = std::move(onReaderDone);
    auto self = shared_from_this();
    writer_ = std::thread([self] { self->writerLoop(); });
    reader_ = std::thread([self] { self->readerLoop(); });
}

bool Client::waitForRoom() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
        return bytes_ < answerBudget() || broken_ || forceStop_ || outputClosed_ || stopRead_;
    });
    return !forceStop_ && !stopRead_;
}

std::size_t Client::peakQueued() {
    std::lock_guard lock(mu_);
    return peakBytes_;
}

void Client::stopReading() {
    {
        // A reader waiting for its answers to drain stops waiting.
        std::lock_guard lock(mu_);
        stopRead_ = true;
        cv_.notify_all();
    }
    stream_->stopReading();
}

void Client::finish(std::chrono::steady_clock::time_point deadline) {
    stopReading();
    std::unique_lock lock(mu_);
    finishing_ = true;
    cv_.wait_until(lock, deadline, [&] { return inFlight_ == 0; });
    outputClosed_ = true;
    cv_.notify_all();
    cv_.wait_until(lock, deadline, [&] { return writerDone_; });
    if (!writerDone_) {
        forceStop_ = true;
        cv_.notify_all();
        core::signalFd(writerWake_.get());
    }
}

void Client::join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
}

bool Client::finished() {
    std::lock_guard lock(mu_);
    return readerDone_ && writerDone_;
}

void Client::closeOutput() {
    std::lock_guard lock(mu_);
    outputClosed_ = true;
    cv_.notify_all();
}

void Client::writerLoop() {
    for (;;) {
        std::string batch;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return forceStop_ || (!writing_ && (!queue_.empty() || outputClosed_)); });
            if (forceStop_ || queue_.empty()) break;
            batch = takeBatchLocked();
            if (broken_) continue;
            writing_ = true;
        }
        const bool ok = writeLine(batch);
        std::lock_guard lock(mu_);
        writing_ = false;
        if (!ok) {
            broken_ = true;
            queue_.clear();
            held_.clear();
            bytes_ = 0;
        }
        cv_.notify_all();
    }
    bool both = false;
    {
        std::lock_guard lock(mu_);
        writerDone_ = true;
        both = readerDone_;
        cv_.notify_all();
    }
    if (both && hooks_.finished) hooks_.finished();
}

// Writes whole lines (each with its newline), looping on short writes and
// waiting for room (or the wake-up of a forced stop) in between.
bool Client::writeLine(const std::string& line) {
    std::size_t off = 0;
    while (off < line.size()) {
        const long n = stream_->tryWrite(line.data() + off, line.size() - off);
        if (n > 0) {
            off += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (hooks_.warn) hooks_.warn("warning: IPC write failed: " + core::sysText(errno));
            return false;
        }
        pollfd p[2] = {{stream_->outFd(), POLLOUT, 0}, {writerWake_.get(), POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return false;
    }
    return true;
}

void Client::readerLoop() {
    std::string buf;
    std::size_t start = 0;  // first byte of the current line in buf
    std::size_t scan = 0;   // where to look for the next newline
    auto handle = [&](std::string_view raw) -> bool {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (hooks_.stopping && hooks_.stopping()) return false;
        if (!waitForRoom()) return false;
        std::string_view line = core::trimSpace(raw);
        if (!line.empty() && hooks_.onLine) hooks_.onLine(*this, line);
        return true;
    };
    std::string failure;
    char chunk[65536];
    for (;;) {
        bool stop = false;
        std::size_t nl;
        while ((nl = buf.find('\n', scan)) != std::string::npos) {
            if (nl + 1 - start > kMaxLine) {
                failure = "bufio.Scanner: token too long";
                stop = true;
                break;
            }
            moreBuffered_ = buf.find('\n', nl + 1) != std::string::npos;
            if (!handle(std::string_view(buf).substr(start, nl - start))) {
                stop = true;
                break;
            }
            start = scan = nl + 1;
        }
        if (stop) break;
        if (start > 0 && (start == buf.size() || start > 65536)) {
            buf.erase(0, start);
            start = 0;
        }
        scan = buf.size();
        if (buf.size() - start >= kMaxLine) {
            failure = "bufio.Scanner: token too long";
            break;
        }
        const long n = stream_->read(chunk, sizeof chunk);
        if (n < 0) {
            // A reset peer is the end of its input, not an error worth reporting.
            if (errno != ECONNRESET && errno != ENOTCONN)
                failure = core::sysText(errno);
            break;
        }
        if (n == 0) {
            // The end of input. When reading was stopped by the daemon, a
            // partial last line is not a request.
            moreBuffered_ = false;
            if (buf.size() > start && !stopRead_) handle(std::string_view(buf).substr(start));
            break;
        }
        buf.append(chunk, std::size_t(n));
    }
    if (!failure.empty() && hooks_.warn) hooks_.warn("IPC read loop error: " + failure);
    bool both = false;
    {
        std::lock_guard lock(mu_);
        readerDone_ = true;
        both = writerDone_;
    }
    if (onReaderDone_) onReaderDone_();
    if (both && hooks_.finished) hooks_.finished();
}

}  // namespace oru::daemon
