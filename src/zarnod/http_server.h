// The web server under zarnod: HTTP/1.1 on 127.0.0.1 only, one handler for
// every request (the app does its own routing), answers whole or streamed
// (server-sent events). The only file that knows the HTTP library is
// http_server.cpp; this header names std types only.
//
// Threading: requests are answered on a pool of worker threads; a streamed
// answer keeps its worker until the stream function returns, so the pool is
// sized for the event streams the pages keep open.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zarnod {

struct HttpRequest {
    std::string method;  // upper case, as sent
    std::string path;    // decoded, without the query
    std::multimap<std::string, std::string> query;    // decoded
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The first query parameter `key`, or "".
    std::string param(std::string_view key) const;
    // The first header `name` (any case), or "".
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// Where a streamed answer is written. `write` returns false once the browser
// has gone (or the server is stopping): the stream function should return.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual bool write(std::string_view data) = 0;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is produced by this function (chunked), on the
    // worker's thread, until it returns.
    std::function<void(StreamSink&)> stream;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    explicit HttpServer(int workers = 32);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on 127.0.0.1:`port` (0: a port of the system's choosing) and
    // returns the port bound.
    core::Result<int> bind(int port);
    // Serves with `handler` until stop(); call after bind.
    void serve(HttpHandler handler);
    // Ends serve() (from any thread, also from a handler).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarnod
