// zarnod's web app: the routes of its JSON API (docs/zarnod-api.md lists
// them), its event stream and its pages. Every request passes the
// RequestGuard first; routes that name a project accept only a registered
// one (or one in the projects folder), except the add-project request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "zarnod/http_server.h"

namespace zarnod {

struct AppOptions {
    std::string zarnoDir;    // ~/.zarno
    std::string voicesFile;  // the user's voice profiles
    std::string oruBin, toolsBin;
    std::string version;
    int port = 0;
    std::string token;
    std::function<void()> requestStop;  // asked by POST /api/stop
};

class App {
public:
    explicit App(AppOptions opts);
    ~App();
    HttpResponse handle(const HttpRequest& req);
    // Ends the event streams and stops the project daemons zarnod started.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarnod
