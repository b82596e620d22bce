// The stand-in for zarno-tools (tests/fakes/zarno_tools, built into the build
// tree) and the log it keeps of its calls when FAKE_ZT_LOG names a file.
// Header-only; include from test files only.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace testsupport {

inline std::string fakeTool() { return std::string(ZARNO_BINARY_DIR) + "/tests/fakes/zarno-tools"; }

// The argv of every call in the fake's log, one space-joined line per call
// ("voice resolve p1"); none when the log was never written.
inline std::vector<std::string> fakeToolCalls(const std::string& logPath) {
    std::vector<std::string> out;
    std::string text;
    try {
        text = readFile(logPath);
    } catch (...) {
        return out;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        auto a = line.find("\"argv\":[");
        auto b = line.find(']', a);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string joined;
        for (char c : line.substr(a + 8, b - a - 8))
            if (c != '"') joined += c == ',' ? ' ' : c;
        out.push_back(joined);
    }
    return out;
}

}  // namespace testsupport
