// The language server's feedback time on a generated screenplay, against two
// floors measured in the same run:
//  (a) one in-process parse of the same script (fountain::ParseScreenplay);
//  (b) what a writer would script instead: `zarno-tools parser parse` into a
//      project, then `zarno-oru analyze --full`, as two processes.
// The server's figure is the time from writing a one-line didChange to
// reading the publishDiagnostics of that version, measured here, the client,
// after a pause longer than the server's coalescing window (one edit after
// a quiet spell). Also the server's resident memory against the script's size.
//
//   lsp_bench <zarno-oru> <zarno-tools> <script.fountain> [rounds=20]
//
// Prints one line of figures: bytes, scenes, parse, pair, p50, p95 (ms),
// ratios, RSS and peak RSS (KiB).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "fountain/story_builder.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double at = p * double(v.size() - 1);
    const auto lo = std::size_t(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') out += std::string("\\") + ch;
        else if (ch == '\n') out += "\\n";
        else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else out.push_back(ch);
    }
    return out + "\"";
}

class Server {
public:
    explicit Server(const std::string& program) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(program.c_str(), program.c_str(), "lsp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Server() {
        send(R"({"jsonrpc":"2.0","id":999,"method":"shutdown"})");
        send(R"({"jsonrpc":"2.0","method":"exit"})");
        ::close(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }
    void send(const std::string& body) {
        const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t at = 0; at < frame.size();) {
            const ssize_t n = ::write(in_, frame.data() + at, frame.size() - at);
            if (n <= 0) std::exit(1);
            at += std::size_t(n);
        }
    }
    // The next message's body.
    std::string next() {
        for (;;) {
            const auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t length = std::stoul(buf_.substr(buf_.find(':') + 1, end));
                if (buf_.size() >= end + 4 + length) {
                    std::string body = buf_.substr(end + 4, length);
                    buf_.erase(0, end + 4 + length);
                    return body;
                }
            }
            char chunk[1 << 16];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                std::fprintf(stderr, "server ended\n");
                std::exit(1);
            }
            buf_.append(chunk, std::size_t(n));
        }
    }
    // Waits for the diagnostics of `version` (keys are sorted: the version comes last).
    void awaitDiagnostics(int version) {
        const std::string tail = "\"version\":" + std::to_string(version) + "}}";
        for (;;) {
            const std::string body = next();
            if (body.find("textDocument/publishDiagnostics") != std::string::npos && body.ends_with(tail)) return;
        }
    }
    // "VmRSS" or "VmHWM" of the server, in KiB.
    long memory(const char* key) const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
        return -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: lsp_bench <zarno-oru> <zarno-tools> <script.fountain> [rounds=20]\n");
        return 2;
    }
    const std::string oru = argv[1], tools = argv[2], script = std::filesystem::absolute(argv[3]).string();
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
    std::stringstream ss;
    ss << std::ifstream(script).rdbuf();
    const std::string text = ss.str();

    // (a) in-process parse.
    std::vector<double> parse;
    std::size_t scenes = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto r = fountain::ParseScreenplay(text);
        parse.push_back(ms(Clock::now() - t0));
        if (!r) return 1;
        scenes = r->graph.story.scenes.size();
    }

    // (b) parse into a project and analyse everything, as processes.
    const std::string project = std::filesystem::temp_directory_path() / ("lsp-bench-" + std::to_string(::getpid()));
    std::vector<double> pair;
    for (int i = 0; i < std::max(3, rounds / 4); ++i) {
        const auto t0 = Clock::now();
        auto p = core::runProcess({tools, "parser", "parse", script, project});
        auto a = core::runProcess({oru, "analyze", "--full", "--project", project});
        pair.push_back(ms(Clock::now() - t0));
        if (!p || !a || p->exitCode != 0 || a->exitCode != 0) return 1;
    }
    std::filesystem::remove_all(project);

    // The server: open, then one-line edits of an action line in the middle.
    Server lsp(oru);
    lsp.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})");
    lsp.next();
    lsp.send(R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
    const std::string uri = "file://" + script;
    lsp.send(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" + jsonString(uri) +
             R"(,"languageId":"fountain","version":1,"text":)" + jsonString(text) + "}}}");
    lsp.awaitDiagnostics(1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::size_t line = lines.size() / 2;
    while (line < lines.size() && (lines[line].empty() || lines[line].back() != '.' || lines[line][0] < 'A' ||
                                   lines[line][0] > 'Z' || lines[line].find(' ') == std::string::npos))
        ++line;
    const std::size_t end = lines[line].size();  // ASCII: bytes are UTF-16 units
    std::vector<double> latency;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const int version = i + 2;
        const bool insert = i % 2 == 0;
        const std::string range = R"({"start":{"line":)" + std::to_string(line) + R"(,"character":)" +
                                  std::to_string(end) + R"(},"end":{"line":)" + std::to_string(line) +
                                  R"(,"character":)" + std::to_string(insert ? end : end + 5) + "}}";
        const std::string change = R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
                                   jsonString(uri) + R"(,"version":)" + std::to_string(version) +
                                   R"(},"contentChanges":[{"range":)" + range + R"(,"text":)" +
                                   (insert ? R"(" tide")" : R"("")") + "}]}}";
        const auto t0 = Clock::now();
        lsp.send(change);
        lsp.awaitDiagnostics(version);
        latency.push_back(ms(Clock::now() - t0));
    }
    const double a = percentile(parse, 0.5), b = percentile(pair, 0.5);
    const double p50 = percentile(latency, 0.5), p95 = percentile(latency, 0.95);
    // Resident memory of the server holding the open script, once it has
    // settled after the last analysis, and its peak.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss = lsp.memory("VmRSS"), hwm = lsp.memory("VmHWM");
    std::printf("bytes=%zu scenes=%zu parse=%.2f pair=%.1f p50=%.2f p95=%.2f p95/parse=%.2f p95/pair=%.3f "
                "rssKiB=%ld rss/bytes=%.2f peakKiB=%ld peak/bytes=%.2f\n",
                text.size(), scenes, a, b, p50, p95, p95 / a, p95 / b, rss, double(rss) * 1024 / double(text.size()), hwm,
                double(hwm) * 1024 / double(text.size()));
    return 0;
}
