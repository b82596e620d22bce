/*
 * Polls the local daemon and turns what it finds into a status, port, version and project list
 * that other threads can read. A poll goes from the runtime file to the health request, which
 * settle the status, and then to the project list, which only adds data. Status changes are
 * written under the data lock and announced after it is released. A second lock guards the
 * callback and the count of its running calls, a third the poll thread.
 */
#include "tray/core/monitor.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace tray {
namespace {

// Reads the daemon's runtime record; nothing when the file is missing,
// unreadable, not a runtime record, or names no usable port ("invalid port in
// runtime.json").
std::optional<RuntimeFile> readRuntime(const std::optional<std::filesystem::path>& home) {
    if (!home || home->empty()) return std::nullopt;
    std::ifstream in(*home / ".zarno" / "runtime.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto rt = DecodeRuntimeFile(text.str());
    // The port is decoded as a 64-bit integer, so its range is checked before PollOnce narrows it
    // to int.
    if (!rt || rt->port <= 0 || rt->port > std::numeric_limits<int>::max()) return std::nullopt;
    return rt;
}

}  // namespace

std::optional<std::filesystem::path> UserHomeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r puts the strings that `pw` points to into this buffer, so the directory is copied
    // into a path before the buffer goes away.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::string HealthUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/health"; }
std::string ProjectsUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/projects"; }

Monitor::Monitor(std::shared_ptr<HttpClient> http, ControlFunc control, MonitorSettings settings)
    : http_(std::move(http)), control_(std::move(control)), settings_(std::move(settings)) {}

Monitor::~Monitor() { Stop(); }

void Monitor::SetOnChange(ChangeFunc onChange) {
    std::lock_guard lock(cbMu_);
    onChange_ = std::move(onChange);
}

void Monitor::ClearOnChange() {
    std::unique_lock lock(cbMu_);
    onChange_ = nullptr;
    // The wait releases cbMu_, so running calls can finish and lower the count. From inside the
    // callback it would wait for itself, as that call is still counted.
    cbIdle_.wait(lock, [this] { return inFlight_ == 0; });
}

void Monitor::notify(Status status) {
    ChangeFunc cb;
    {
        std::lock_guard lock(cbMu_);
        if (!onChange_) return;
        // Copied and counted under the lock but called outside it, so the callback may change the
        // status and re-enter notify.
        cb = onChange_;
        ++inFlight_;
    }
    cb(status);
    std::lock_guard lock(cbMu_);
    if (--inFlight_ == 0) cbIdle_.notify_all();
}

void Monitor::Start() {
    std::lock_guard lock(taskMu_);
    if (poller_.joinable()) return;
    poller_ = std::jthread([this](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
            PollOnce();
            std::unique_lock lk(m);
            // The predicate is always false, so the wait ends only when the interval runs out or a
            // stop is requested; a spurious wake-up causes no early poll.
            cv.wait_for(lk, stop, settings_.interval, [] { return false; });
        }
    });
}

void Monitor::Stop() {
    std::lock_guard lock(taskMu_);
    if (!poller_.joinable()) return;
    // The request ends the wait between polls at once, but a running poll finishes before join
    // returns. A thread cannot join itself, so Stop must not be called from a callback on the poll
    // thread.
    poller_.request_stop();
    poller_.join();
}

void Monitor::PollOnce() {
    auto runtime = readRuntime(settings_.homeDir ? settings_.homeDir() : std::nullopt);
    std::optional<int> port;
    if (runtime) port = static_cast<int>(runtime->port);
    if (!port) {
        SetStatus(Status::Stopped, 0);
        return;
    }
    HttpResponse res = http_->Get(HealthUrl(*port));
    if (!res.transportOk) {
        // A daemon that was Running or Starting and does not answer is shown as Starting, with
        // port and projects kept, for as long as the file stays. From Stopped or Error the same
        // failure means Stopped.
        Status now = CurrentStatus();
        if (now == Status::Running || now == Status::Starting) {
            SetStatus(Status::Starting, *port);
        } else {
            SetStatus(Status::Stopped, 0);
        }
        return;
    }
    if (res.status != 200) {
        SetStatus(Status::Error, *port);
        return;
    }
    auto health = DecodeHealth(res.body);
    // Another program answering on the daemon's port (a squatter, or a new
    // process on a port the daemon left) is not the daemon the file names.
    if (!health || health->pid != runtime->pid) {
        SetStatus(Status::Error, *port);
        return;
    }
    // The callback for this change runs before the list is fetched, so inside it Projects() still
    // returns the earlier list.
    SetStatus(Status::Running, *port, health->version);
    fetchProjects(*port);
}

void Monitor::fetchProjects(int port) {
    HttpResponse res = http_->Get(ProjectsUrl(port));
    // A failed request leaves the earlier projects and the Running status in place.
    if (!res.transportOk || res.status != 200) return;
    auto list = DecodeProjects(res.body);
    if (!list) return;
    auto newestFirst = [](const ProjectInfo& a, const ProjectInfo& b) { return a.modified > b.modified; };
    if (list->size() > kMaxProjects) {
        // Only the places that are kept need sorting: of 25 entries the 10 newest come to the
        // front and 15 are dropped.
        std::partial_sort(list->begin(), list->begin() + kMaxProjects, list->end(), newestFirst);
        list->resize(kMaxProjects);
    } else {
        std::sort(list->begin(), list->end(), newestFirst);
    }
    std::unique_lock lock(mu_);
    // A stop that landed while the list was on its way has already cleared it.
    if (status_ == Status::Stopped) return;
    projects_ = std::move(*list);
}

void Monitor::SetStatus(Status status, int port, const std::string& version) {
    Status old;
    {
        std::unique_lock lock(mu_);
        // Old and new status are swapped under one lock, so when two threads set the same new
        // status only one announces it.
        old = status_;
        status_ = status;
        port_ = port;
        if (!version.empty()) version_ = version;
        if (status == Status::Stopped) projects_.clear();
    }
    if (old != status) notify(status);
}

void Monitor::StartDaemon() {
    {
        std::unique_lock lock(mu_);
        // Written directly because SetStatus would stay silent when the status is already
        // Starting; port, version and projects are left alone.
        status_ = Status::Starting;
    }
    notify(Status::Starting);
    if (control_) control_("start");
}

void Monitor::StopDaemon() {
    if (control_) control_("stop");
    SetStatus(Status::Stopped, 0);
}

// Each getter locks for itself, so a status and a port read by two calls may belong to different
// changes.
Status Monitor::CurrentStatus() const {
    std::shared_lock lock(mu_);
    return status_;
}

int Monitor::Port() const {
    std::shared_lock lock(mu_);
    return port_;
}

std::string Monitor::Version() const {
    std::shared_lock lock(mu_);
    return version_;
}

std::vector<ProjectInfo> Monitor::Projects() const {
    std::shared_lock lock(mu_);
    return projects_;
}

}  // namespace tray
