// One IPC client: line framing over a stream (standard input and output, or
// one socket), a reader thread that hands each request line to the
// dispatcher and a writer thread that drains the client's ordered outbound
// queue, so a slow client never blocks the worker, the watcher or anyone else.
//
// Ordering: responses, events and raw lines go through one queue under `mu_`,
// and only one thread writes at a time: the writer, or the reader sending an
// answer at once when the writer is idle (a non-blocking send; the rest is
// left to the writer).
// While a request is in flight, events are held; finishing the request queues
// its response and then the held events, under the same lock, so held events
// follow the response in the order raised and no newer event overtakes them.
//
// Budget: the bytes queued plus held are bounded. An event past the budget
// disconnects a socket client; on standard output it is dropped and counted.
// Responses are never dropped: instead, while the answers and events waiting
// for a client fill half its budget, its next request is not read, so a
// client that sends and never reads is held back by its own socket (or pipe)
// rather than by the daemon's memory; the other half leaves events room.
//
// Streams: the client reads, writes and wakes its reader through a `Stream`;
// what differs between a socket and the standard streams (how a blocked read
// is interrupted, whether a write can be tried without blocking, whether the
// peer can be cut off) lives there, not in the client's logic.
//
// Lifetime: clients are held by shared_ptr; the stream (and the descriptors it
// owns) goes with the client, i.e. only when nothing can write to it any more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/fd.h"
#include "daemon/topics.h"

namespace oru::daemon {

// The two ends of one client's connection. Reads happen on the client's
// reader thread only; writes on one thread at a time (the client's `writing_`);
// stopReading and disconnect may come from any thread.
class Stream {
public:
    virtual ~Stream() = default;
    // Blocks until input arrives: the bytes read, 0 at the end of input or
    // once reading was stopped, -1 with errno on a failure.
    virtual long read(char* buf, std::size_t size) = 0;
    // Makes a blocked read, and every later one, return 0.
    virtual void stopReading() = 0;
    // Writes a prefix of `data` without blocking: the bytes written, or -1
    // with errno (EAGAIN when there is no room now).
    virtual long tryWrite(const char* data, std::size_t size) = 0;
    // The descriptor to poll for room to write.
    virtual int outFd() const = 0;
    // Whether tryWrite is one cheap call that never waits, so the thread
    // that finished a request may write its answer itself.
    virtual bool cheapWrites() const = 0;
    // Cuts the peer off (both ways) after it let its output budget overflow;
    // false when the stream cannot be cut off (the standard streams), in
    // which case events past the budget are dropped instead.
    virtual bool disconnect() = 0;
};

// A connected socket, owned: blocking reads woken by shutting the reading side
// down, non-blocking sends (MSG_NOSIGNAL | MSG_DONTWAIT) whatever the mode.
std::unique_ptr<Stream> socketStream(core::UniqueFd fd);
// Standard input and output (or any pair of descriptors), not owned: reads
// poll the input together with a wake-up descriptor; writes to a pipe go in
// PIPE_BUF pieces so that none blocks long.
std::unique_ptr<Stream> stdioStream(int inFd, int outFd);

class Client : public std::enable_shared_from_this<Client> {
public:
    static constexpr std::size_t kMaxLine = 1 << 20;  // a request line with its newline
    static constexpr std::size_t kDefaultBudget = 16u << 20;

    struct Hooks {
        // Called on the reader thread for each non-blank line (trimmed); must
        // call beginRequest/finishRequest around its work.
        std::function<void(Client&, std::string_view)> onLine;
        // Diagnostics ("IPC read loop error: ...", write warnings).
        std::function<void(const std::string&)> warn;
        // True once the daemon is stopping: no further line is handled.
        std::function<bool()> stopping;
        // Called once, by whichever of the reader and the writer ends last,
        // when both have ended (the client can then be released).
        std::function<void()> finished;
    };

    static std::shared_ptr<Client> create(std::unique_ptr<Stream> stream, std::size_t budget, Hooks hooks);
    // A socket client owns `fd`; the standard-stream client uses 0 and 1 and
    // owns neither.
    static std::shared_ptr<Client> socketClient(core::UniqueFd fd, std::size_t budget, Hooks hooks);
    static std::shared_ptr<Client> stdioClient(int inFd, int outFd, std::size_t budget, Hooks hooks);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    TopicFilter& filter() { return filter_; }

    void beginRequest();
    void finishRequest(std::string response);
    // Queues an event (the caller has matched the topic).
    void sendEvent(const std::shared_ptr<const std::string>& line);
    // Queues several events in order under one lock (a burst from events.jsonl).
    void sendEvents(std::span<const std::shared_ptr<const std::string>> lines);
    // A line that is neither a response nor an event (the daemon's error
    // records on standard output): never held, never dropped.
    void sendRaw(std::string line);

    // Starts the reader and writer; `onReaderDone` runs on the reader thread
    // when input ends.
    void start(std::function<void()> onReaderDone);
    // Ends the reader (input is no longer read); the writer keeps draining.
    void stopReading();
    // Waits (until `deadline`) for a request in progress to be answered, lets
    // the writer flush what is queued, then ends both threads.
    void finish(std::chrono::steady_clock::time_point deadline);
    // Joins both threads (after finish, or once the reader ended and the output closed).
    void join();
    // After the reader ended: the writer drains what is queued and ends.
    void closeOutput();
    // Both threads have ended (join will not block).
    bool finished();
    std::uint64_t takeDropped();
    // The most bytes ever waiting for this client (queued plus held).
    std::size_t peakQueued();

private:
    Client(std::unique_ptr<Stream> stream, std::size_t budget, Hooks hooks);
    void readerLoop();
    void writerLoop();
    bool writeLine(const std::string& line);
    // Takes queued lines as one buffer (mu_ held).
    std::string takeBatchLocked();
    void sendDirect(std::unique_lock<std::mutex>& lock, std::string batch);
    void overflowLocked();
    // Reader thread: blocks while the lines waiting for the client fill the
    // answers' share of the budget (until they drain, the client breaks or
    // reading stops); false when reading was stopped meanwhile.
    bool waitForRoom();
    std::size_t answerBudget() const { return budget_ / 2; }

    const std::unique_ptr<Stream> stream_;
    core::UniqueFd writerWake_;  // eventfd: once signalled it stays readable
    const std::size_t budget_;
    Hooks hooks_;
    TopicFilter filter_;
    std::function<void()> onReaderDone_;

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::deque<std::shared_ptr<const std::string>> held_;
    std::size_t bytes_ = 0;  // queued + held
    std::size_t peakBytes_ = 0;
    int inFlight_ = 0;
    bool outputClosed_ = false;  // no more lines are accepted; the writer drains and ends
    bool broken_ = false;        // a write failed or the budget was passed: lines are discarded
    bool forceStop_ = false;
    bool readerDone_ = false;
    bool writerDone_ = false;
    bool writing_ = false;  // a thread (the writer, or the reader answering) is writing
    bool finishing_ = false;  // finish() waits for the request in progress
    std::atomic<bool> stopRead_{false};  // the daemon ended the reader (not the peer)
    bool moreBuffered_ = false;  // reader thread only: another whole request line is buffered
    std::uint64_t dropped_ = 0;

    std::thread reader_, writer_;
};

}  // namespace oru::daemon
