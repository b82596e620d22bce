// Test fixtures for speech: local fake speech services on cpp-httplib, real
// audio clips made with espeak-ng and ffmpeg, and audio measurement by
// decoding. Header-only; include from test files only.
//
// Fake services listen on 127.0.0.1 with a port of the system's choosing and a
// 16-thread task queue (so a parallelism fault is not hidden by a serial
// server). They record every request (method, raw target with its query,
// headers, body) and answer 404 to any route they were not given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/process.h"
#include "support/test_support.h"

namespace speechtest {

struct Call {
    std::string method;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<absent>") : it->second;
    }
};

class FakeService {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeService() {
        svr_.new_task_queue = [] { return new httplib::ThreadPool(16); };
        svr_.set_keep_alive_timeout(1);  // stop() waits for idle kept-alive connections
    }
    ~FakeService() { stop(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    void get(const std::string& path, Handler h) { svr_.Get(path, wrap(std::move(h))); }
    void post(const std::string& path, Handler h) { svr_.Post(path, wrap(std::move(h))); }

    void start() {
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
    }
    void stop() {
        svr_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Call> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    int inFlightMax() const { return maxInFlight_; }

private:
    Handler wrap(Handler h) {
        return [this, h = std::move(h)](const httplib::Request& r, httplib::Response& w) {
            {
                std::lock_guard lock(mu_);
                calls_.push_back({r.method, r.target, r.headers, r.body});
            }
            int now = ++inFlight_;
            int seen = maxInFlight_.load();
            while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
            }
            h(r, w);
            --inFlight_;
        };
    }

    httplib::Server svr_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<Call> calls_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
};

// Sets an environment variable for one scope (tests run one at a time per process).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A loopback port with nothing listening.
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}
inline std::string closedURL() { return "http://127.0.0.1:" + std::to_string(closedPort()); }

inline std::string readAll(const std::string& path) { return testsupport::readFile(path); }

// Real clips, made once and kept in the build tree for every test process:
// a WAV spoken by espeak-ng, its MP3 with an ID3 tag, and an MP3 without one
// that begins with a frame sync.
struct Clips {
    std::string wav, mp3WithID3, mp3Plain;
    std::string wavPath, mp3Path;
};

inline const Clips& clips() {
    static const Clips c = [] {
        namespace fs = std::filesystem;
        const fs::path dir = fs::path(ZARNO_BINARY_DIR) / "speech-test-audio";
        fs::create_directories(dir);
        auto make = [&](const std::string& name, const std::vector<std::string>& argv) {
            const fs::path target = dir / name;
            if (fs::exists(target)) return target.string();
            // Each process writes its own file and renames it in place.
            const std::string tmp = target.string() + ".tmp" + std::to_string(::getpid());
            std::vector<std::string> a = argv;
            for (auto& s : a)
                if (s == "@OUT") s = tmp;
            auto r = core::runProcess(a);
            if (!r || r->exitCode != 0) throw std::runtime_error("making test audio failed: " + (r ? r->err : r.error().message()));
            fs::rename(tmp, target);
            return target.string();
        };
        Clips out;
        out.wavPath = make("clip.wav", {"espeak-ng", "-v", "en", "-w", "@OUT", "Testing one two three."});
        out.mp3Path = make("clip-id3.mp3", {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", out.wavPath, "-f", "mp3",
                                            "-ar", "22050", "-ac", "1", "-b:a", "64k", "@OUT"});
        // MPEG-1 frames (44.1 kHz) begin with the bytes FF FB.
        const std::string plain = make("clip-plain-44k.mp3", {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i",
                                                              out.wavPath, "-f", "mp3", "-id3v2_version", "0",
                                                              "-write_xing", "0", "-ar", "44100", "-ac", "1", "-b:a",
                                                              "64k", "@OUT"});
        out.wav = readAll(out.wavPath);
        out.mp3WithID3 = readAll(out.mp3Path);
        out.mp3Plain = readAll(plain);
        return out;
    }();
    return c;
}

// Decodes audio to 16-bit mono samples at 22050 Hz with the real ffmpeg.
inline std::vector<int16_t> decodeSamples(const std::string& audio) {
    testsupport::TempDir d;
    const std::string in = d / "in";
    testsupport::writeFile(in, audio);
    auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", in, "-f", "s16le", "-ac", "1", "-ar",
                               "22050", "-"});
    if (!r || r->exitCode != 0) return {};
    std::vector<int16_t> s(r->out.size() / 2);
    std::memcpy(s.data(), r->out.data(), s.size() * 2);
    return s;
}
inline double decodedSeconds(const std::string& audio) { return decodeSamples(audio).size() / 22050.0; }

// ffprobe's view of the first audio stream: "codec,rate,channels,bitrate".
inline std::string probeStream(const std::string& audio) {
    testsupport::TempDir d;
    const std::string in = d / "in";
    testsupport::writeFile(in, audio);
    auto r = core::runProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=codec_name,sample_rate,channels,bit_rate", "-of", "csv=p=0", in});
    if (!r) return "";
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The files left in a directory.
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace speechtest
