// The project daemons zarnod works through: for each open project, the
// project's own `zarno-oru daemon` over its Unix socket. When none answers on
// .zarno/zarno-oru.sock, zarnod starts one (`zarno-oru daemon --project P
// --ipc uds --watch`) and remembers it as its own; when zarnod stops it stops
// only the daemons it started (oru.stop, then SIGTERM, then SIGKILL).
//
// Per project: one connection subscribed to every topic, whose events go to
// the EventHub as {"projectPath":...,"event":<the daemon's event>}, and a
// small pool of connections for calls (the daemon answers one connection's
// requests in order, so a long call must not hold up a short one).
//
// Threading: every public function may be called from any thread. The
// manager's lock guards the project table; a project's own lock guards its
// state while it starts (so two requests never start two daemons); calls run
// outside both.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "core/value.h"
#include "zarnod/daemon_link.h"
#include "zarnod/events.h"

namespace zarnod {

struct DaemonOptions {
    std::string oruBin;    // zarno-oru
    std::string toolsBin;  // zarno-tools, handed to the daemon
    // Environment added for the daemons zarnod starts (speech settings).
    std::function<std::map<std::string, std::string>()> environment;
    std::chrono::milliseconds startTimeout{15000};
};

struct DaemonState {
    std::string state;  // "stopped", "starting", "running", "failed"
    bool ours = false;  // started by this zarnod
    long pid = 0;       // when ours
    std::string error;  // why it could not start
    std::int64_t activeJobs = 0;
};

class Daemons {
public:
    Daemons(DaemonOptions opts, EventHub& hub);
    ~Daemons();  // stopAll()

    // Makes sure the project's daemon runs and zarnod listens to it.
    core::Status open(const std::string& projectPath);
    // open(), then one call on a pooled connection.
    core::Result<core::Value> call(const std::string& projectPath, std::string_view method, core::Map params,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    DaemonState state(const std::string& projectPath);
    std::vector<std::string> openProjects();
    std::int64_t activeJobs();
    // Stops the daemons zarnod started and closes every connection.
    void stopAll();

private:
    struct Project;
    std::shared_ptr<Project> project(const std::string& path);
    core::Status ensureRunning(Project& p);
    core::Result<std::shared_ptr<DaemonLink>> takeLink(Project& p);
    void giveBack(Project& p, std::shared_ptr<DaemonLink> link);

    DaemonOptions opts_;
    EventHub& hub_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Project>> projects_;
    std::atomic<bool> stopping_{false};
};

}  // namespace zarnod
