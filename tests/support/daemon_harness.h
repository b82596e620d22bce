// Running the built daemon in tests: a temporary project and HOME, the
// program over pipes (standard input/output) with a background reader of its
// output and error, Unix-socket clients, line reads with a time-out, signals,
// and a scriptable stand-in for the outside analysis tool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/test_support.h"

namespace testsupport {

using Millis = std::chrono::milliseconds;

// A project directory with story/story.json (`scenes` scenes) and a HOME.
class DaemonProject {
public:
    explicit DaemonProject(int scenes = 2);
    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    std::string zarno(const std::string& rel) const { return root_ + "/.zarno/" + rel; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    const std::string& tmp() const { return dir_.path(); }
    // Rewrites story.json with `scenes` scenes.
    void writeStory(int scenes);
    // Appends raw text to events.jsonl.
    void appendEvents(const std::string& text);
    // A stand-in for the analysis tool (a shell script in the temporary directory):
    // logs each command line to calls.log, waits while a gate file is named by
    // FAKE_GATE and absent, optionally leaves a grandchild (FAKE_GRANDCHILD=1,
    // its pid in grandchild.pid), prints FAKE_STDERR to standard error and
    // FAKE_STDOUT (default a summary) to standard output, exits FAKE_EXIT;
    // with FAKE_SLEEP it sleeps that long and notes in "overlap" when it
    // found another run of itself in progress.
    std::string fakeTool();
    std::string callsLog() const { return tmp() + "/calls.log"; }
    int callCount() const;

private:
    TempDir dir_;
    std::string root_, home_;
};

// Lines of a descriptor read by a background thread.
class LineSource {
public:
    explicit LineSource(int fd);  // takes ownership
    ~LineSource();
    // The next line (without its newline), or nothing after the time-out or at the end.
    std::optional<std::string> next(Millis timeout);
    // Lines that arrive within `window`, stopping at the end of input.
    std::vector<std::string> drain(Millis window);
    // The next line that contains `needle` (others are skipped).
    std::optional<std::string> nextContaining(const std::string& needle, Millis timeout);
    bool ended(Millis timeout);
    std::string all();  // everything read so far (for standard error)

private:
    void loop();
    int fd_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::string partial_, all_;
    bool eof_ = false;
};

class DaemonProcess {
public:
    // Starts `zarno-oru daemon [global...] args...` in the project with HOME set.
    DaemonProcess(const DaemonProject& project, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& global = {});
    ~DaemonProcess();
    pid_t pid() const { return pid_; }
    void send(const std::string& text);
    void closeInput();
    LineSource& out() { return *out_; }
    LineSource& err() { return *err_; }
    void signal(int sig);
    // The exit code (128 + signal when killed), or nothing after the time-out.
    std::optional<int> wait(Millis timeout);

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::unique_ptr<LineSource> out_, err_;
    std::optional<int> code_;
};

class SocketClient {
public:
    // Connects to `path`, retrying until `timeout` (the daemon may still be starting).
    static std::unique_ptr<SocketClient> connect(const std::string& path, Millis timeout = Millis(5000));
    ~SocketClient();
    void send(const std::string& text);
    LineSource& in() { return *lines_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::unique_ptr<LineSource> lines_;
};

// A request line {"id":id,"method":m,"params":params} with a newline.
std::string request(int id, const std::string& method, const std::string& params = "");
// The daemon's success response line to request `id` with `result` (JSON text).
std::string okResponse(int id, const std::string& result);
// Request params naming the project: {"projectPath":"<root>"<rest>}.
std::string projectParams(const DaemonProject& p, const std::string& rest = "");
// Whether anything, even a dangling symbolic link, is at `path`.
bool pathPresent(const std::string& path);
// Whether a process exists.
bool processAlive(pid_t pid);
// Waits until `path` exists (or not, with `exists` false).
bool waitForPath(const std::string& path, Millis timeout, bool exists = true);

}  // namespace testsupport
