/*
 * Binds a loopback socket, turns each library request into an HttpRequest, runs the one handler
 * and copies its HttpResponse back. bind must succeed before serve, which blocks its caller until
 * stop or a failure. GET and HEAD reach answer through the pre-routing hook and the other
 * registered methods through catch-all routes, so both ways end in the same handler. A stream
 * function runs after answer has returned, when the library asks for the chunked body.
 */
#include "zarnod/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace zarnod {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Holds the library's sink by reference for one stream call, so the stream function must not keep
// the StreamSink after it returns.
class ChunkSink final : public StreamSink {
public:
    explicit ChunkSink(httplib::DataSink& sink) : sink_(sink) {}
    bool write(std::string_view data) override {
        if (!sink_.is_writable()) return false;
        return sink_.write(data.data(), data.size());
    }

private:
    httplib::DataSink& sink_;
};

}  // namespace

std::string HttpRequest::param(std::string_view key) const {
    auto it = query.find(std::string(key));
    return it == query.end() ? std::string() : it->second;
}

// A missing header and an empty one both give "", and hasHeader tells them apart. The lookup
// relies on answer having stored the names in lower case.
std::string HttpRequest::header(std::string_view name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool HttpRequest::hasHeader(std::string_view name) const { return headers.count(lower(name)) > 0; }

struct HttpServer::Impl {
    httplib::Server server;
};

HttpServer::HttpServer(int workers) : impl_(std::make_unique<Impl>()) {
    impl_->server.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    // An idle keep-alive connection occupies a pool worker, so it is let go after 5 seconds.
    impl_->server.set_keep_alive_timeout(5);
    impl_->server.set_keep_alive_max_count(1000);
    impl_->server.set_tcp_nodelay(true);
    // The largest request body accepted: 8 * 1,048,576 = 8,388,608 bytes.
    impl_->server.set_payload_max_length(8u << 20);
}

HttpServer::~HttpServer() { stop(); }

core::Result<int> HttpServer::bind(int port) {
    auto& s = impl_->server;
    if (port == 0) {
        int bound = s.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return core::fail("listen on 127.0.0.1: no port could be bound");
        return bound;
    }
    if (!s.bind_to_port("127.0.0.1", port)) return core::fail(fmt::format("listen on 127.0.0.1:{}: the port is taken", port));
    return port;
}

namespace {

void answer(const HttpHandler& handler, const httplib::Request& in, httplib::Response& out) {
    HttpRequest req;
    req.method = in.method;
    req.path = in.path;
    for (const auto& [k, v] : in.params) req.query.emplace(k, v);
    for (const auto& [k, v] : in.headers) req.headers.emplace(lower(k), v);
    req.body = in.body;
    HttpResponse res = handler(req);
    // A whole answer left at -1 becomes 200, or 206 with the part a Range
    // request asked for (the audio player seeks that way).
    out.status = res.status == 200 && !res.stream ? -1 : res.status;
    for (const auto& [k, v] : res.headers) out.set_header(k, v);
    if (res.stream) {
        // The body is sent after answer returns, so the stream function moves into shared storage
        // that the provider and its copies keep alive.
        auto fn = std::make_shared<std::function<void(StreamSink&)>>(std::move(res.stream));
        out.set_chunked_content_provider(res.contentType, [fn](size_t, httplib::DataSink& sink) {
            ChunkSink s(sink);
            (*fn)(s);
            // The stream function has run to its end within this one provider call; done() closes
            // the chunked body, so the library does not call the provider again.
            sink.done();
            return true;
        });
    } else {
        out.set_content(std::move(res.body), res.contentType);
    }
}

}  // namespace

void HttpServer::serve(HttpHandler handler) {
    auto& s = impl_->server;
    // Requests without a body (GET, HEAD) are answered in the pre-routing hook,
    // so the library's pattern routing is not used for them. The hook runs
    // before a body is read, so the other methods go through one catch-all
    // route each, which sees the body.
    s.set_pre_routing_handler([handler](const httplib::Request& in, httplib::Response& out) {
        if (in.method != "GET" && in.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        answer(handler, in, out);
        return httplib::Server::HandlerResponse::Handled;
    });
    auto any = [handler](const httplib::Request& in, httplib::Response& out) { answer(handler, in, out); };
    s.Post(".*", any);
    s.Put(".*", any);
    s.Patch(".*", any);
    s.Delete(".*", any);
    s.Options(".*", any);
    s.listen_after_bind();
}

void HttpServer::stop() {
    if (impl_) impl_->server.stop();
}

}  // namespace zarnod
