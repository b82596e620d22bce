// The monitor: polls the local daemon `zarnod` and owns what the tray knows of it.
//
// One poll reads the daemon's port from ~/.zarno/runtime.json, asks
// GET http://127.0.0.1:<port>/api/health and, while the daemon is healthy, keeps
// its ten most recently modified projects from /api/projects. The poll task
// polls once at once and then every `interval` until `Stop`.
//
// Threading: status, port, version and projects are guarded by one
// reader/writer lock. The change callback is called after that lock is
// released, on the thread that changed the status (the poll task or a
// start/stop task), so it may call back into the monitor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tray/core/http.h"
#include "tray/core/records.h"
#include "tray/core/status.h"

namespace tray {

inline constexpr std::size_t kMaxProjects = 10;
inline constexpr std::chrono::milliseconds kPollInterval{5000};
inline constexpr std::chrono::milliseconds kRequestTimeout{3000};

// The user's home directory: $HOME, else the password database; nothing when
// neither names one.
std::optional<std::filesystem::path> UserHomeDir();

std::string HealthUrl(int port);
std::string ProjectsUrl(int port);

struct MonitorSettings {
    std::chrono::milliseconds interval = kPollInterval;
    // Where to look for .zarno/runtime.json.
    std::function<std::optional<std::filesystem::path>()> homeDir = UserHomeDir;
};

class Monitor {
public:
    using ChangeFunc = std::function<void(Status)>;
    // Runs the daemon's control script with "start" or "stop" and waits for it.
    using ControlFunc = std::function<void(std::string_view action)>;

    Monitor(std::shared_ptr<HttpClient> http, ControlFunc control, MonitorSettings settings = {});
    ~Monitor();  // stops the poll task
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Set once before `Start`.
    void SetOnChange(ChangeFunc onChange);
    // Drops the callback and waits until no call of it is running; after it
    // returns the callback is never called again. Not from inside the callback.
    void ClearOnChange();

    void Start();  // starts the poll task
    void Stop();   // raises `done` and waits for the poll task (at most one request time-out)

    void PollOnce();

    Status CurrentStatus() const;
    int Port() const;
    std::string Version() const;
    std::vector<ProjectInfo> Projects() const;  // a copy, newest first

    // Shows Starting at once (always announced), then runs the script with "start".
    void StartDaemon();
    // Runs the script with "stop", then sets Stopped with no port.
    void StopDaemon();

    // Stores status and port, the version when not empty, clears the projects on
    // Stopped; announces the status only when it changed.
    void SetStatus(Status status, int port, const std::string& version = {});

private:
    void fetchProjects(int port);
    void notify(Status status);

    std::shared_ptr<HttpClient> http_;
    ControlFunc control_;
    MonitorSettings settings_;

    mutable std::shared_mutex mu_;  // guards the four fields below
    Status status_ = Status::Stopped;
    int port_ = 0;
    std::string version_;
    std::vector<ProjectInfo> projects_;

    std::mutex cbMu_;  // guards onChange_ and inFlight_
    std::condition_variable cbIdle_;
    ChangeFunc onChange_;
    int inFlight_ = 0;

    std::mutex taskMu_;
    std::jthread poller_;
};

}  // namespace tray
