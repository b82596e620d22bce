// Shared by the daemon method tests: a daemon on a Unix socket, and
// transcripts (request line in, exact response line out, with the project
// root, times and identifiers masked).
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"

namespace methods_test {

using namespace testsupport;
using namespace std::chrono_literals;

inline std::string fakeZarnoTools() { return std::string(ZARNO_BINARY_DIR) + "/tests/fakes/zarno-tools"; }

// A daemon on the project's socket (no start-up analysis) with a client.
struct SocketDaemon {
    SocketDaemon(DaemonProject& p, const std::string& tool, const std::map<std::string, std::string>& env = {})
        : process(p, {"--zarno-tools-path", tool, "--run-on-start=false", "--ipc", "uds"}, env),
          client(SocketClient::connect(p.zarno("zarno-oru.sock"))) {}
    std::unique_ptr<SocketClient> connect(const DaemonProject& p) { return SocketClient::connect(p.zarno("zarno-oru.sock")); }
    DaemonProcess process;
    std::unique_ptr<SocketClient> client;
};

// The project root as <root>, RFC 3339 times as <time>, ULIDs as <ulid>.
inline std::string mask(std::string line, const std::string& root) {
    for (std::size_t at; !root.empty() && (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<root>");
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
    static const std::regex ulid(R"(\b[0-9A-HJKMNP-TV-Z]{26}\b)");
    return std::regex_replace(std::regex_replace(line, time, "<time>"), ulid, "<ulid>");
}

struct Row {
    std::string request;   // params object, or "" for none
    std::string response;  // the masked response line
};

// Sends each row's request (ids 1, 2, ...) and compares the masked answer.
inline void expectTranscript(SocketClient& c, const std::string& method, const std::vector<Row>& rows,
                             const std::string& root) {
    int id = 0;
    for (const auto& row : rows) {
        ++id;
        c.send(request(id, method, row.request));
        auto line = c.in().nextContaining("\"id\":" + std::to_string(id) + ",", 15s);
        ASSERT_TRUE(line) << method << " " << row.request;
        EXPECT_EQ(mask(*line, root), row.response) << method << " " << row.request;
    }
}

}  // namespace methods_test
