// The tray's HTTP client: plain GET requests to the daemon on the loopback
// address, each bounded by one total time-out. The interface lets tests and
// other transports stand in; `MakeCurlClient` is the real one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tray {

struct HttpResponse {
    bool transportOk = false;  // false: no connection, time-out or a broken answer
    long status = 0;           // HTTP status when transportOk
    std::string body;
    std::string error;         // why the request failed, when it did
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Thread-safe. Never follows redirects and never goes through a proxy.
    virtual HttpResponse Get(const std::string& url) = 0;
};

// One libcurl handle shared by all requests (calls are serialised), each
// request limited to `timeout` in total.
std::shared_ptr<HttpClient> MakeCurlClient(std::chrono::milliseconds timeout);

}  // namespace tray
